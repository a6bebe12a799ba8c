/*
 * Signs test documents with Ed25519, either with the fixed key from the fixtures or with a key
 * made on the spot. Both ways go through one helper, so their signature lines have the same form.
 */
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

namespace {

// Signs the exact bytes of the body: a signature of 64 bytes becomes 128 hex characters, and 129
// with the line feed.
std::string lineSignedWith(const std::string& privateKeyPem, std::string_view body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    const auto signature =
        signEd25519(privateKeyPem, std::span<const std::uint8_t>(bytes, body.size()));
    return toHex(signature.data(), signature.size()) + "\n";
}

}  // namespace

std::string testKeySignatureLine(std::string_view body) {
    // Read once, at the first call; if reading throws, the next call tries again.
    static const std::string privateKey = readFile(testPrivateKeyPath());
    return lineSignedWith(privateKey, body);
}

std::string signWithTestKey(std::string_view body) {
    // The signature covers the body alone, not its own line in front of it.
    return testKeySignatureLine(body) + std::string(body);
}

GeneratedKey generateKey() {
    const Ed25519KeyPair pair = generateEd25519KeyPair();
    return {pair.privateKeyPem, toHex(pair.publicKey.data(), pair.publicKey.size())};
}

std::string signatureLine(const GeneratedKey& key, std::string_view body) {
    return lineSignedWith(key.privateKeyPem, body);
}

}  // namespace tl::installer::testing
