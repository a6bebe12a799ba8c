#pragma once

#include <filesystem>
#include <string>

namespace tl::installer::publish {

// Puts the added build `version` on `channel` ("live" or "dev"): first the channel's
// server.json, then channels.json with that channel set and the other one kept, each
// replaced atomically. A launcher that reads the index in between finds the old manifest
// and waits for the new one.
void releaseBuild(const std::filesystem::path& store, const std::string& channel, const std::string& version,
                  const std::string& privateKeyPem);

// Throws a usage error unless `channel` is "live" or "dev".
void checkChannel(const std::string& channel);

}  // namespace tl::installer::publish
