#pragma once

#include <string>
#include <string_view>

namespace tl::installer::testing {

// The test key pair: its private half lives in tests/fixtures only, and only the test
// launcher trusts its public half.
inline constexpr std::string_view kTestPublicKey = TELLUR_TEST_PUBLIC_KEY;
std::string testPrivateKeyPath();

// A release document envelope: the signature line over `body`, then `body`.
std::string signWithTestKey(std::string_view body);

// A key pair made for one test, for documents signed by keys other than the test key.
struct GeneratedKey {
    std::string privateKeyPem;
    std::string publicKeyHex;
};
GeneratedKey generateKey();

// The signature line (128 hex characters and a line feed) of `body` under `key`.
std::string signatureLine(const GeneratedKey& key, std::string_view body);
std::string testKeySignatureLine(std::string_view body);

}  // namespace tl::installer::testing
