#pragma once

#include <string>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// The verified manifest of the build published on the client's channel.
ServerManifest checkForUpdate(ReleaseClient& client);

// "Dev" for the dev channel, "Live" for anything else.
std::string channelDisplayName(const std::string& channel);

}  // namespace tl::installer
