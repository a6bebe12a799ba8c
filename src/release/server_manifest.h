#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "release/rollout.h"

namespace tl::installer {

// A patch that turns the file `from` (its SHA-256) into this entry's file.
struct ManifestPatch {
    std::string from;              // 64 lower-case hex characters
    std::uint64_t packedSize = 0;  // exact size of the patch blob, above 0
    std::uint64_t segment = 0;     // 0: one frame; else made in segments of this length
};

// The most patches one entry may list.
inline constexpr std::size_t kMaxManifestPatches = 8;

struct ManifestFile {
    std::string path;  // release path as written
    std::uint64_t size = 0;
    std::string sha256;            // 64 lower-case hex characters
    std::uint64_t packedSize = 0;  // 0: no compressed form is published
    std::string bundle;
    std::vector<ManifestPatch> patches;  // in the publisher's order of preference
};

struct ServerManifest {
    std::string version;
    std::optional<ManifestFile> launcher;  // always set, path "TellurServer.exe"
    std::vector<ManifestFile> files;
    std::string notes;
    // Set only on a channel's manifest, signed afresh at each release: the store's release
    // counter, and the time after which the manifest is no longer to be trusted.
    std::optional<std::uint64_t> released;
    std::optional<std::chrono::sys_seconds> expires;
    // A newer build released to a share of the channel's roots first; only on a channel's
    // manifest.
    std::optional<Rollout> rollout;
    // The signed document it was read from, as received, when the reader keeps it: an
    // install keeps it beside the build, to check the build against later.
    std::string document;
};

ServerManifest parseServerManifest(std::string_view document, std::string_view publicKeyHex);
// Signed by any one of `publicKeysHex`.
ServerManifest parseServerManifest(std::string_view document,
                                   const std::vector<std::string>& publicKeysHex);
ManifestFile parseManifestFile(const nlohmann::json& entry);
std::vector<ManifestFile> parseManifestFiles(const nlohmann::json& files);

// The files no build may install (drivers, tools, extractors), judged by release path.
bool isRefusedReleaseFile(std::string_view path);

}  // namespace tl::installer
