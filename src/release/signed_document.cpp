#include "release/signed_document.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/ed25519.h"

namespace tl::installer {
namespace {

constexpr std::size_t kSignatureHexLength = 128;
constexpr std::size_t kBodyOffset = kSignatureHexLength + 1;

std::optional<std::uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;  // upper case too: the format fixes one spelling
}

// Decodes exactly Size bytes of lower-case hex, or nothing.
template <std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> decodeHex(std::string_view text) {
    if (text.size() != Size * 2)
        return std::nullopt;
    std::array<std::uint8_t, Size> bytes{};
    for (std::size_t i = 0; i < Size; ++i) {
        const auto high = hexDigit(text[2 * i]);
        const auto low = hexDigit(text[2 * i + 1]);
        if (!high || !low)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return bytes;
}

}  // namespace

// The library takes a NUL byte for the end of its input, so "{}\0..." would parse as {}
// with the rest unread. A NUL is never valid JSON text, and one inside a string or before
// the value ends has already failed the parse, so any NUL left means bytes after the value.
void refuseBytesAfterNul(std::string_view body) {
    if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
        throw nlohmann::json::parse_error::create(
            101, nul + 1,
            "syntax error while parsing value - unexpected NUL byte; expected end of input",
            nullptr);
    }
}

nlohmann::json verifySignedDocument(std::string_view document, std::string_view publicKeyHex) {
    return verifySignedDocument(document, std::vector<std::string>{std::string(publicKeyHex)});
}

nlohmann::json verifySignedDocument(std::string_view document,
                                    const std::vector<std::string>& publicKeysHex) {
    return parseSignedBody(verifiedBody(document, publicKeysHex));
}

std::string_view verifiedBody(std::string_view document,
                              const std::vector<std::string>& publicKeysHex) {
    // The body must hold at least one byte.
    if (document.size() <= kBodyOffset || document[kSignatureHexLength] != '\n') {
        throw std::runtime_error("Missing manifest signature");
    }
    const auto signature = decodeHex<64>(document.substr(0, kSignatureHexLength));
    if (!signature)
        throw std::runtime_error("Malformed signature or public key");
    std::vector<Ed25519PublicKey> publicKeys;
    for (const std::string& keyHex : publicKeysHex) {
        const auto publicKey = decodeHex<32>(keyHex);
        if (!publicKey)
            throw std::runtime_error("Malformed signature or public key");
        publicKeys.push_back(*publicKey);
    }

    const std::string_view body = document.substr(kBodyOffset);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    const std::span<const std::uint8_t> message(bytes, body.size());
    const bool verified = std::any_of(publicKeys.begin(), publicKeys.end(), [&](const auto& key) {
        return verifyEd25519(*signature, key, message);
    });
    if (!verified)
        throw std::runtime_error("Manifest signature rejected");
    return body;
}

bool isSignedBy(std::string_view signatureHex, std::string_view body,
                std::string_view publicKeyHex) {
    const auto signature = decodeHex<64>(signatureHex);
    const auto publicKey = decodeHex<32>(publicKeyHex);
    if (!signature || !publicKey)
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    return verifyEd25519(*signature, *publicKey, std::span<const std::uint8_t>(bytes, body.size()));
}

nlohmann::json parseSignedBody(std::string_view body,
                               const nlohmann::json::parser_callback_t& callback) {
    // Strict: exactly one value, no comments, nothing but whitespace after it.
    nlohmann::json value = nlohmann::json::parse(body, callback, /*allow_exceptions=*/true,
                                                 /*ignore_comments=*/false);
    refuseBytesAfterNul(body);
    return value;
}

}  // namespace tl::installer
