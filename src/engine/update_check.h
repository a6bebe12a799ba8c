#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/release_client.h"
#include "engine/root_record.h"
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

// The channel's documents with their signatures, their freshness and their agreement with the
// channel index checked, through the file `temporary`; with RootRecord::nothing the root is
// read but never written (no kept copy is used, none is kept, no counter recorded, no
// signing trust kept).
PublishedBuilds fetchPublishedBuilds(ReleaseClient& client, const std::filesystem::path& temporary,
                                     RootRecord record = RootRecord::accepted);

// "Dev" for the dev channel, "Live" for anything else.
std::string channelDisplayName(const std::string& channel);

}  // namespace tl::installer
