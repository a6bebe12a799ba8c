#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tl::installer::publish {

// Puts the added build `version` on `channel` ("live" or "dev"): first the channel's
// server.json (the build's manifest stamped with a new release counter and the store's
// expiry, see stampChannelManifest), then channels.json with that channel set and the other
// one kept, each replaced atomically. A launcher that reads the index in between finds the
// old manifest and waits for the new one.
void releaseBuild(const std::filesystem::path& store, const std::string& channel,
                  const std::string& version, const std::string& privateKeyPem,
                  const std::optional<std::string>& expiresIn = std::nullopt);

// Signs the channel's current server.json afresh with a new counter and expiry; the build and
// channels.json stay as they are. For a periodic job that keeps an expiring store fresh.
void refreshChannel(const std::filesystem::path& store, const std::string& channel,
                    const std::string& privateKeyPem,
                    const std::optional<std::string>& expiresIn = std::nullopt);

// Throws a usage error unless `channel` is "live" or "dev".
void checkChannel(const std::string& channel);

}  // namespace tl::installer::publish
