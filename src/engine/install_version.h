#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/file_digest_in_advance.h"
#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// Brings root/versions/<version> into being complete, by one rename of a staging folder,
// and leaves a differing launcher as TellurServer.new.exe. Does not switch current.json.
// `installedLauncher`, when given, is the root's launcher hashed in advance.
void installVersion(ReleaseClient& client, const std::filesystem::path& installRoot,
                    const ServerManifest& manifest,
                    const std::optional<std::string>& currentVersion,
                    FileDigestInAdvance* installedLauncher = nullptr);

bool isVersionComplete(const ServerManifest& manifest, const std::filesystem::path& versionFolder);

void activateStagedVersion(const std::filesystem::path& stagingFolder,
                           const std::filesystem::path& versionFolder);

}  // namespace tl::installer
