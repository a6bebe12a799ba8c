#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::installer {

// keys.json: the root key delegates the signing of channels.json and server.json to the keys
// it names, so that a leaked signing key can be revoked without a new launcher. Its envelope
// holds one or more signature lines before the body; only a document that hands trust to a
// new root carries two, one by the root it leaves and one by the root it names.
inline constexpr std::string_view kSigningKeysAddress = "keys.json";

struct SigningKeys {
    std::uint64_t version = 0;  // only ever grows
    std::chrono::sys_seconds expires{};
    std::string root;               // the root key trusted from this document on
    std::vector<std::string> keys;  // may sign channels.json and server.json
};

// Verifies keys.json with the root key trusted so far and reads it. A document that names
// another root must be signed by both; the rest of the body is read only once the trusted
// root's signature holds.
SigningKeys parseSigningKeys(std::string_view document, std::string_view trustedRoot);

// A keys.json other than the one accepted before, judged against it: a lower version is
// refused, and so is the same version, which would be other content under one number.
void checkSigningKeysVersion(const SigningKeys& offered, const SigningKeys& accepted);

// Signing keys expire at their `expires` time.
void checkSigningKeysExpiry(const SigningKeys& keys, std::chrono::sys_seconds now);

// keys/<version>.json: every version the store has published, so that a launcher that
// missed a rotation follows the chain from the root it trusts.
std::string signingKeysVersionAddress(std::uint64_t version);

}  // namespace tl::installer
