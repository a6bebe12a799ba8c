#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tl::installer {

// The Ed25519 public key, 64 lower-case hex characters, fixed when the launcher is built.
extern const std::string_view releasePublicKey;

// Checks the signature line of a release document, then parses its body as strict JSON.
nlohmann::json verifySignedDocument(std::string_view document, std::string_view publicKeyHex);

// The same, accepting a signature by any one of `publicKeysHex` (the signing keys a store
// delegates to). Every key must be well formed.
nlohmann::json verifySignedDocument(std::string_view document,
                                    const std::vector<std::string>& publicKeysHex);

// The Ed25519 check of one signature line (128 lower-case hex characters) over `body`; false
// also for a line or key that is not well formed.
bool isSignedBy(std::string_view signatureHex, std::string_view body,
                std::string_view publicKeyHex);

// The signature checks of verifySignedDocument alone: the body they cover, not yet parsed.
std::string_view verifiedBody(std::string_view document,
                              const std::vector<std::string>& publicKeysHex);

// Parses a verified body as strict JSON: exactly one value, no comments. `callback`, when
// given, sees every value as it is parsed and may keep it out of the result.
nlohmann::json parseSignedBody(std::string_view body,
                               const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace tl::installer
