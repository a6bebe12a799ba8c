#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::installer {

// trust/ in the install root: the keys.json this root accepted last (trust/keys.json), and
// every accepted keys.json that handed trust to a new root (trust/roots/<version>.json), so
// that the chain from the built-in key can be checked again at every start. The documents
// are kept as they arrived, signatures included; their meaning is judged by the caller.

struct KeptRootChange {
    std::uint64_t version = 0;
    std::string document;
};

// Whether this root has ever accepted a keys.json, readable or not.
bool hasKeptSigningKeys(const std::filesystem::path& root);

// The kept keys.json, or nothing when it is not there or cannot be read.
std::optional<std::string> readKeptSigningKeys(const std::filesystem::path& root);

// The kept root changes in ascending version order; unreadable ones are left out, so that
// the chain breaks where they were and the caller fetches it again.
std::vector<KeptRootChange> readKeptRootChanges(const std::filesystem::path& root);

// Each write replaces its file atomically. A root change is kept before the keys.json that
// relies on it, so that an interrupted acceptance leaves the old trust or the new one.
void keepRootChange(const std::filesystem::path& root, std::uint64_t version,
                    std::string_view document);
void keepSigningKeys(const std::filesystem::path& root, std::string_view document);

}  // namespace tl::installer
