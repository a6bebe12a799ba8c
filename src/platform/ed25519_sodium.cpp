#include "platform/ed25519.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <sodium.h>

namespace tl::installer {
namespace {

// An Ed25519 private key as PKCS#8 (RFC 8410): this fixed DER prefix, then the 32-byte seed.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
using Seed = std::array<std::uint8_t, crypto_sign_SEEDBYTES>;

void initialiseSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::sodium_init() < 0)
            throw std::runtime_error("Cannot initialise libsodium");
    });
}

Seed seedOf(const std::string& pem) {
    const auto begin = pem.find(kPemBegin);
    const auto end = pem.find(kPemEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        throw std::runtime_error("The private key is not an Ed25519 key in PEM form");
    }
    const std::string base64 = pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size());
    std::uint8_t der[64];
    std::size_t length = 0;
    if (::sodium_base642bin(der, sizeof der, base64.data(), base64.size(), " \t\r\n", &length,
                            nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof kPkcs8Prefix + crypto_sign_SEEDBYTES ||
        std::memcmp(der, kPkcs8Prefix, sizeof kPkcs8Prefix) != 0) {
        throw std::runtime_error("The private key is not an Ed25519 key in PEM form");
    }
    Seed seed{};
    std::memcpy(seed.data(), der + sizeof kPkcs8Prefix, seed.size());
    ::sodium_memzero(der, sizeof der);
    return seed;
}

// The key pair that a seed stands for; the secret half is wiped with its owner.
struct SecretKey {
    Ed25519PublicKey publicKey{};
    std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
    explicit SecretKey(Seed seed) {
        ::crypto_sign_seed_keypair(publicKey.data(), secret, seed.data());
        ::sodium_memzero(seed.data(), seed.size());
    }
    ~SecretKey() { ::sodium_memzero(secret, sizeof secret); }
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
};

}  // namespace

bool verifyEd25519(const Ed25519Signature& signature, const Ed25519PublicKey& publicKey,
                   std::span<const std::uint8_t> message) {
    initialiseSodium();
    return ::crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                         publicKey.data()) == 0;
}

Ed25519KeyPair generateEd25519KeyPair() {
    initialiseSodium();
    Seed seed{};
    ::randombytes_buf(seed.data(), seed.size());
    std::uint8_t der[sizeof kPkcs8Prefix + crypto_sign_SEEDBYTES];
    std::memcpy(der, kPkcs8Prefix, sizeof kPkcs8Prefix);
    std::memcpy(der + sizeof kPkcs8Prefix, seed.data(), seed.size());
    char base64[sodium_base64_ENCODED_LEN(sizeof der, sodium_base64_VARIANT_ORIGINAL)];
    ::sodium_bin2base64(base64, sizeof base64, der, sizeof der, sodium_base64_VARIANT_ORIGINAL);
    ::sodium_memzero(der, sizeof der);
    std::string pem = std::string(kPemBegin) + "\n" + base64 + "\n" + std::string(kPemEnd) + "\n";
    ::sodium_memzero(base64, sizeof base64);
    const SecretKey key(seed);
    return Ed25519KeyPair{std::move(pem), key.publicKey};
}

Ed25519PublicKey ed25519PublicKeyOf(const std::string& privateKeyPem) {
    initialiseSodium();
    return SecretKey(seedOf(privateKeyPem)).publicKey;
}

Ed25519Signature signEd25519(const std::string& privateKeyPem,
                             std::span<const std::uint8_t> message) {
    initialiseSodium();
    const SecretKey key(seedOf(privateKeyPem));
    Ed25519Signature signature{};
    if (::crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                               key.secret) != 0) {
        throw std::runtime_error("Cannot sign the document");
    }
    return signature;
}

}  // namespace tl::installer
