#include "platform/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> fromHex(const std::string& hex) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 8032, section 7.1, test 2: a one-byte message.
const auto kRfcPublicKey =
    fromHex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto kRfcSignature = fromHex<64>(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
const std::string kRfcMessage = "\x72";

TEST(PlatformEd25519, AcceptsTheStandardVectorAndNothingChanged) {
    EXPECT_TRUE(verifyEd25519(kRfcSignature, kRfcPublicKey, bytesOf(kRfcMessage)));
    EXPECT_FALSE(verifyEd25519(kRfcSignature, kRfcPublicKey, bytesOf("\x73")));
    EXPECT_FALSE(verifyEd25519(kRfcSignature, kRfcPublicKey, bytesOf("")));
    for (const std::size_t index :
         {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
        auto signature = kRfcSignature;
        signature[index] ^= 0x01;
        EXPECT_FALSE(verifyEd25519(signature, kRfcPublicKey, bytesOf(kRfcMessage))) << index;
    }
    auto otherKey = kRfcPublicKey;
    otherKey[0] ^= 0x01;
    EXPECT_FALSE(verifyEd25519(kRfcSignature, otherKey, bytesOf(kRfcMessage)));
}

TEST(PlatformEd25519, RefusesTheSameSignatureWithItsScalarPlusTheGroupOrder) {
    // S + L verifies the same equation; only a check for a canonical S refuses it.
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                    0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    auto signature = kRfcSignature;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verifyEd25519(signature, kRfcPublicKey, bytesOf(kRfcMessage)));
}

TEST(PlatformEd25519, SignsAndVerifiesLargeMessagesWithAFreshKey) {
    const auto pair = generateEd25519KeyPair();
    EXPECT_EQ(ed25519PublicKeyOf(pair.privateKeyPem), pair.publicKey);
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            message[i] = static_cast<char>(i * 13 + 7);
        const auto signature = signEd25519(pair.privateKeyPem, bytesOf(message));
        EXPECT_TRUE(verifyEd25519(signature, pair.publicKey, bytesOf(message)));
        if (size > 0) {
            message.back() ^= 0x01;
            EXPECT_FALSE(verifyEd25519(signature, pair.publicKey, bytesOf(message)));
        }
    }
}

TEST(PlatformEd25519, ReadsTheTestKeyFileAsTheTestLauncherTrustsIt) {
    const auto publicKey = ed25519PublicKeyOf(readFile(testPrivateKeyPath()));
    EXPECT_EQ(toHex(publicKey.data(), publicKey.size()), kTestPublicKey);
}

TEST(PlatformEd25519, RefusesAPrivateKeyThatIsNoEd25519Pem) {
    for (const std::string& pem :
         {std::string(),
          std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
        EXPECT_THROW(ed25519PublicKeyOf(pem), std::runtime_error);
        EXPECT_THROW(signEd25519(pem, bytesOf("x")), std::runtime_error);
    }
}

}  // namespace
}  // namespace tl::installer::testing
