/*
 * Holds three separate checks that return when a manifest passes and throw std::runtime_error when
 * it does not. They keep no state: the remembered counter and hash and the current time all come
 * from the caller.
 */
#include "release/release_freshness.h"

#include <stdexcept>

#include "release/release_time.h"

namespace tl::installer {

void checkReleaseCounter(const std::string& channelName, std::optional<std::uint64_t> released,
                         std::optional<std::uint64_t> highestAccepted) {
    // With nothing accepted yet there is nothing to compare, so even a manifest without a counter
    // passes.
    if (!highestAccepted)
        return;
    // Once a counter was accepted, one must be present, or leaving it out would skip the
    // comparison below.
    if (!released) {
        throw std::runtime_error(channelName + " manifest has no release counter, but release " +
                                 std::to_string(*highestAccepted) + " was already accepted here.");
    }
    if (*released < *highestAccepted) {
        throw std::runtime_error(
            channelName + " manifest is older than the one already accepted here: release " +
            std::to_string(*released) + " is lower than " + std::to_string(*highestAccepted) + ".");
    }
}

// The counters are not compared here, so call this only when they are equal. The hashes are
// compared as text, so both must use the same letter case.
void checkSameRelease(const std::string& channelName, std::uint64_t released,
                      const std::string& manifestSha256, const std::string& acceptedSha256) {
    if (manifestSha256 != acceptedSha256) {
        throw std::runtime_error(
            channelName + " manifest differs from the one already accepted here as release " +
            std::to_string(released) +
            ": two copies of the release store published the same counter.");
    }
}

void checkExpiry(const std::string& channelName, std::optional<std::chrono::sys_seconds> expires,
                 std::chrono::sys_seconds now) {
    // The expiry second itself already counts as expired; a manifest without an expiry time passes
    // at any `now`.
    if (expires && now >= *expires) {
        throw std::runtime_error(channelName + " manifest expired at " +
                                 formatRfc3339Utc(*expires) + ".");
    }
}

}  // namespace tl::installer
