#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tl::installer::publish {

// The commands of the root key, which only ever signs keys.json and can stay offline.

// A new version of keys.json naming `signers` (64 hex characters each) as the keys that may
// sign channels.json and server.json.
void delegateSigningKeys(const std::filesystem::path& store, const std::string& rootKeyPem,
                         const std::vector<std::string>& signers, std::chrono::seconds validFor);

// A new version without `signer`; refused while a served document is still signed by it.
void revokeSigningKey(const std::filesystem::path& store, const std::string& rootKeyPem,
                      const std::string& signer, std::chrono::seconds validFor);

// A new version that hands trust to `newRootKeyPem`, signed by both roots.
void rotateRootKey(const std::filesystem::path& store, const std::string& rootKeyPem,
                   const std::string& newRootKeyPem, std::chrono::seconds validFor);

// "--signers A,B": each 64 lower-case hex characters; a usage error otherwise.
std::vector<std::string> parseSigners(const std::string& text);

// --expires-in for keys.json: a duration, never "never"; a year when not given.
std::chrono::seconds signingKeysValidity(const std::optional<std::string>& text);

}  // namespace tl::installer::publish
