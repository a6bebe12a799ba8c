#include "support/test_keys.h"

#include <cstdint>
#include <span>

#include "platform/ed25519.h"
#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {

std::string testPrivateKeyPath() {
    return std::string(TELLUR_TEST_FIXTURES) + "/test-release-key.pem";
}

std::string signWithTestKey(std::string_view body) {
    static const std::string privateKey = readFile(testPrivateKeyPath());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    const auto signature =
        signEd25519(privateKey, std::span<const std::uint8_t>(bytes, body.size()));
    return toHex(signature.data(), signature.size()) + "\n" + std::string(body);
}

}  // namespace tl::installer::testing
