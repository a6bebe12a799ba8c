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
// Refuses a body with a NUL byte in it, which the parser takes for the end of its input.
void refuseBytesAfterNul(std::string_view body);

// The same parse, each of its events handed to `sax` (the interface of nlohmann's SAX
// parsers), which builds what it keeps.
template <typename Sax>
void parseSignedBody(std::string_view body, Sax& sax) {
    nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    refuseBytesAfterNul(body);
}

}  // namespace tl::installer
