#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tl::installer {

// A signature proves who made a manifest, not when: a recorded manifest could be served again
// forever. These rules refuse a replayed one and a frozen one. `channelName` is the display
// name ("Live", "Dev") that begins each message.

// `released` is the manifest's counter, `highestAccepted` the highest this install root has
// accepted for the channel. Equal is accepted: the same manifest is read at every check.
void checkReleaseCounter(const std::string& channelName, std::optional<std::uint64_t> released,
                         std::optional<std::uint64_t> highestAccepted);

// A manifest whose counter `released` equals the accepted one is the same release only when its
// SHA-256 equals the one accepted with it; another is refused, so a launcher never flips
// between two stores that reached the same counter with different content.
void checkSameRelease(const std::string& channelName, std::uint64_t released,
                      const std::string& manifestSha256, const std::string& acceptedSha256);

// A manifest expires at its `expires` time.
void checkExpiry(const std::string& channelName, std::optional<std::chrono::sys_seconds> expires,
                 std::chrono::sys_seconds now);

}  // namespace tl::installer
