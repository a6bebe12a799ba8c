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

}  // namespace tl::installer::testing
