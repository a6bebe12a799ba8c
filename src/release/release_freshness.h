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

// A manifest expires at its `expires` time.
void checkExpiry(const std::string& channelName, std::optional<std::chrono::sys_seconds> expires,
                 std::chrono::sys_seconds now);

}  // namespace tl::installer
