#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// The verified manifest of the build published on the client's channel, refused when it is
// older than the one the root accepted last or expired, and then recorded as accepted.
ServerManifest checkForUpdate(ReleaseClient& client);

// What a channel publishes: its fully released build and, while one rolls out, the build
// of the rollout (whose share is in released.rollout).
struct PublishedBuilds {
    ServerManifest released;
    std::optional<ServerManifest> rollout;
};

// The channel's documents with their signatures and their agreement with the channel index
// checked, through the file `temporary`; nothing about the root is recorded.
PublishedBuilds fetchPublishedBuilds(ReleaseClient& client, const std::filesystem::path& temporary);

// "Dev" for the dev channel, "Live" for anything else.
std::string channelDisplayName(const std::string& channel);

}  // namespace tl::installer
