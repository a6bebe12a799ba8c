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
//
// With `rolloutPercent` (1 to 99) the build reaches only that share of the channel's install
// roots first: the channel's server.json keeps describing the build fully released before and
// carries the new one in its "rollout" key (see release/rollout.h), and channels.json stays
// as it is, so launchers that know no rollouts keep the earlier build. Releasing the same
// build again with another share moves the rollout; without a share it is fully released.
void releaseBuild(const std::filesystem::path& store, const std::string& channel,
                  const std::string& version, const std::string& privateKeyPem,
                  const std::optional<std::string>& expiresIn = std::nullopt,
                  std::optional<unsigned> rolloutPercent = std::nullopt);

// Stops the channel's rollout where it is: roots that took the build keep it, no further
// root takes it. A later release with --rollout resumes it.
void haltRollout(const std::filesystem::path& store, const std::string& channel,
                 const std::string& privateKeyPem,
                 const std::optional<std::string>& expiresIn = std::nullopt);

// The value of --rollout: a whole number from 1 to 100; nothing for 100, a full release.
// Throws a usage error for anything else.
std::optional<unsigned> parseRolloutPercent(const std::string& text);

// Signs the channel's current server.json afresh with a new counter and expiry; the build and
// channels.json stay as they are. For a periodic job that keeps an expiring store fresh.
void refreshChannel(const std::filesystem::path& store, const std::string& channel,
                    const std::string& privateKeyPem,
                    const std::optional<std::string>& expiresIn = std::nullopt);

// Throws a usage error unless `channel` is "live" or "dev".
void checkChannel(const std::string& channel);

}  // namespace tl::installer::publish
