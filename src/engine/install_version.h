#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// Brings root/versions/<version> into being complete, by one rename of a staging folder,
// and leaves a differing launcher as TellurServer.new.exe. Does not switch current.json.
void installVersion(ReleaseClient& client, const std::filesystem::path& installRoot,
                    const ServerManifest& manifest,
                    const std::optional<std::string>& currentVersion);

bool isVersionComplete(const ServerManifest& manifest, const std::filesystem::path& versionFolder);

void activateStagedVersion(const std::filesystem::path& stagingFolder,
                           const std::filesystem::path& versionFolder);

}  // namespace tl::installer
