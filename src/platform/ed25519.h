#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tl::installer {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when `signature` is a valid Ed25519 signature of `message` under `publicKey`.
bool verifyEd25519(const Ed25519Signature& signature, const Ed25519PublicKey& publicKey,
                   std::span<const std::uint8_t> message);

// The signing side, used by the publisher and by the tests. Private keys travel as PKCS#8
// PEM text only; they are never printed or logged. Failures throw runtime errors.
struct Ed25519KeyPair {
    std::string privateKeyPem;
    Ed25519PublicKey publicKey;
};
Ed25519KeyPair generateEd25519KeyPair();
Ed25519PublicKey ed25519PublicKeyOf(const std::string& privateKeyPem);
Ed25519Signature signEd25519(const std::string& privateKeyPem,
                             std::span<const std::uint8_t> message);

}  // namespace tl::installer
