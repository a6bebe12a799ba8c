#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tl::installer {

// The Ed25519 public key, 64 lower-case hex characters, fixed when the launcher is built.
extern const std::string_view releasePublicKey;

// Checks the signature line of a release document, then parses its body as strict JSON.
nlohmann::json verifySignedDocument(std::string_view document, std::string_view publicKeyHex);

}  // namespace tl::installer
