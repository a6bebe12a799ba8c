#pragma once

#include <filesystem>
#include <string>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// The verified manifest of the build published on the client's channel, refused when it is
// older than the one the root accepted last or expired, and then recorded as accepted.
ServerManifest checkForUpdate(ReleaseClient& client);

// The channel's manifest with its signature and its agreement with the channel index
// checked, through the file `temporary`; nothing about the root is read or recorded.
ServerManifest fetchPublishedManifest(ReleaseClient& client,
                                      const std::filesystem::path& temporary);

// The manifest of the build a channel rolls out, its signature checked.
ServerManifest rolloutManifest(const std::string& channel, const Rollout& rollout);

// "Dev" for the dev channel, "Live" for anything else.
std::string channelDisplayName(const std::string& channel);

}  // namespace tl::installer
