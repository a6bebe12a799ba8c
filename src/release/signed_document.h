#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tl::installer {

// The Ed25519 public key, 64 lower-case hex characters, fixed when the launcher is built.
extern const std::string_view releasePublicKey;

// A signature that does not verify with the key: the message is "Manifest signature
// rejected", or that with a detail a caller adds.
struct SignatureRejected : std::runtime_error {
    explicit SignatureRejected(const std::string& message = "Manifest signature rejected")
        : std::runtime_error(message) {}
};

// Checks the signature line of a release document, then parses its body as strict JSON.
nlohmann::json verifySignedDocument(std::string_view document, std::string_view publicKeyHex);

}  // namespace tl::installer
