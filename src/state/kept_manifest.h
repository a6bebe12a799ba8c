#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// manifests/<version>.json: the signed manifest a build was installed from, byte for byte
// as the release server sent it, so that the build can be checked later without the
// network and without trusting anything on the disk but the signature. It is written before
// the build's folder gets its name and removed with that folder.

std::filesystem::path keptManifestFile(const std::filesystem::path& root,
                                       const std::string& version);

// Replaces the kept manifest of `version` atomically; creates the folder when missing.
void keepManifest(const std::filesystem::path& root, const std::string& version,
                  std::string_view document);

// The kept manifest of `version`, or nothing when there is none.
std::optional<std::string> readKeptManifest(const std::filesystem::path& root,
                                            const std::string& version);

// Removes every entry of the folder that is not the manifest of a build still in versions.
// Errors are ignored: what stays goes at a later switch.
void pruneKeptManifests(const std::filesystem::path& root);

}  // namespace tl::installer
