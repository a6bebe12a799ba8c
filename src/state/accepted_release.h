#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tl::installer {

// released.json: for each channel, the highest release counter this install root has
// accepted, as {"dev":4,"live":7}. It only ever grows, and nothing that tidies the root
// removes it: losing it would let a replayed manifest through again.

// The highest counter accepted for `channel`, or nothing when none was. A file that is not
// such an object fails ("Invalid released.json", or the JSON library's parse error), since
// guessing would either refuse every update or let replays in.
std::optional<std::uint64_t> readAcceptedRelease(const std::filesystem::path& root,
                                                 const std::string& channel);

// Records `released` for `channel` unless a value at least as high is recorded already; the
// other channel's value is kept. The file is created on the first call.
void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released);

}  // namespace tl::installer
