/*
 * Turns a signed keys.json into the root and signing keys to rely on, or throws with the reason
 * for refusing it. The text is first split into signature lines and body, and the body is parsed
 * only after the trusted root's signature over it holds. Parsing checks neither age nor expiry
 * against the clock, so a caller has to run the two check functions on the result as well. Nothing
 * is kept between calls.
 */
#include "release/signing_keys.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "release/lower_hex.h"
#include "release/release_time.h"
#include "release/signed_document.h"

namespace tl::installer {
namespace {

constexpr std::size_t kSignatureLineLength = 129;  // 128 hex characters and a line feed

// The length test comes first, so back() never sees an empty view. Upper-case digits fail, which
// leaves such a line in the body.
bool isSignatureLine(std::string_view line) {
    return line.size() == kSignatureLineLength && line.back() == '\n' &&
           std::all_of(line.begin(), line.end() - 1,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both members are views into the caller's document, which must outlive the envelope.
struct Envelope {
    std::vector<std::string_view> signatures;
    std::string_view body;
};

// The loop needs more than 129 bytes, so the body is never empty. A lone signature line of 129
// bytes therefore counts as no signature, and of two lines without a body the second becomes the
// body.
Envelope splitEnvelope(std::string_view document) {
    Envelope envelope;
    // A JSON body never starts with a line of 128 hex digits, so the lines end unambiguously.
    while (document.size() > kSignatureLineLength &&
           isSignatureLine(document.substr(0, kSignatureLineLength))) {
        envelope.signatures.push_back(document.substr(0, kSignatureLineLength - 1));
        document.remove_prefix(kSignatureLineLength);
    }
    if (envelope.signatures.empty())
        throw std::runtime_error("Missing manifest signature");
    envelope.body = document;
    return envelope;
}

// Each signature covers the body alone, not the other lines, so their order does not matter.
bool anySignatureBy(const Envelope& envelope, std::string_view publicKey) {
    return std::any_of(envelope.signatures.begin(), envelope.signatures.end(),
                       [&](std::string_view signature) {
                           return isSignedBy(signature, envelope.body, publicKey);
                       });
}

std::string lowerHexKey(const nlohmann::json& value) {
    if (!value.is_string() || !isLowerHex64(value.get_ref<const std::string&>()))
        throw std::runtime_error("Invalid keys.json: a key is not 64 lower-case hex characters");
    return value.get<std::string>();
}

std::string shortKey(std::string_view key) {
    return std::string(key.substr(0, 16));
}

}  // namespace

SigningKeys parseSigningKeys(std::string_view document, std::string_view trustedRoot) {
    // Checked up front because isSignedBy answers false for a malformed key, which would read as a
    // rejected signature.
    if (!isLowerHex64(trustedRoot))
        throw std::runtime_error("Malformed signature or public key");
    const Envelope envelope = splitEnvelope(document);
    if (!anySignatureBy(envelope, trustedRoot)) {
        throw std::runtime_error(
            "Manifest signature rejected: keys.json is not signed by the root "
            "key this launcher trusts (" +
            shortKey(trustedRoot) + "...)");
    }
    const nlohmann::json body = parseSignedBody(envelope.body);
    if (!body.is_object())
        throw std::runtime_error("Invalid keys.json: not an object");

    SigningKeys keys;
    const auto version = body.find("version");
    // A negative number, 1.0 or "3" is not an unsigned integer and is refused like a missing
    // version.
    if (version == body.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() == 0)
        throw std::runtime_error("Invalid keys.json: no version above 0");
    keys.version = version->get<std::uint64_t>();

    const auto expires = body.find("expires");
    const auto expiresAt = expires != body.end() && expires->is_string()
                               ? parseRfc3339Time(expires->get_ref<const std::string&>())
                               : std::nullopt;
    // A missing, non-string or unreadable time all end here.
    if (!expiresAt)
        throw std::runtime_error("Invalid keys.json: no expiry time");
    keys.expires = *expiresAt;

    const auto root = body.find("root");
    if (root == body.end())
        throw std::runtime_error("Invalid keys.json: no root key");
    keys.root = lowerHexKey(*root);
    // With root A trusted, a body naming B needs signatures by A and B; one naming A again has
    // already passed.
    if (keys.root != trustedRoot && !anySignatureBy(envelope, keys.root)) {
        throw std::runtime_error(
            "Manifest signature rejected: keys.json hands trust to the root key " +
            shortKey(keys.root) + "... without its signature");
    }

    const auto named = body.find("keys");
    if (named == body.end() || !named->is_array() || named->empty())
        throw std::runtime_error("Invalid keys.json: no signing keys");
    // One malformed key refuses the whole document.
    for (const auto& key : *named)
        keys.keys.push_back(lowerHexKey(key));
    return keys;
}

// Only the numbers are compared, so passing the accepted document again throws too. With 5
// accepted, 4 and 5 throw, while 6 and 9 pass.
void checkSigningKeysVersion(const SigningKeys& offered, const SigningKeys& accepted) {
    if (offered.version < accepted.version) {
        throw std::runtime_error(
            "Signing keys are older than the ones already accepted here: version " +
            std::to_string(offered.version) + " is lower than " + std::to_string(accepted.version) +
            ".");
    }
    if (offered.version == accepted.version) {
        throw std::runtime_error("Signing keys version " + std::to_string(offered.version) +
                                 " differs from the one already accepted here under the same "
                                 "version.");
    }
}

void checkSigningKeysExpiry(const SigningKeys& keys, std::chrono::sys_seconds now) {
    // The expiry second itself already counts as expired.
    if (now >= keys.expires)
        throw std::runtime_error("Signing keys expired at " + formatRfc3339Utc(keys.expires) + ".");
}

std::string signingKeysVersionAddress(std::uint64_t version) {
    return "keys/" + std::to_string(version) + ".json";
}

}  // namespace tl::installer
