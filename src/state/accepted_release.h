#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tl::installer {

// released.json: for each channel, the highest release counter this install root has
// accepted, and the SHA-256 of the manifest accepted with it, as
// {"live":7,"live.sha256.<64 hex digits>":7}. The counter only ever grows, and nothing that
// tidies the root removes the file: losing it would let a replayed manifest through again.
// The digest rides in a key of its own with the counter as its value, because launchers
// before it read every value as a counter; it counts only while it names the channel's
// current counter. A root without digests is read as before.

struct AcceptedRelease {
    std::uint64_t released = 0;
    std::optional<std::string> manifestSha256;  // none: accepted by a launcher before digests
};

// What was accepted for `channel`, or nothing when nothing was. A file that is not such an
// object fails ("Invalid released.json", or the JSON library's parse error), since guessing
// would either refuse every update or let replays in.
std::optional<AcceptedRelease> readAcceptedManifest(const std::filesystem::path& root,
                                                    const std::string& channel);

// The highest counter accepted for `channel`, or nothing when none was.
std::optional<std::uint64_t> readAcceptedRelease(const std::filesystem::path& root,
                                                 const std::string& channel);

// Records `released` for `channel` unless a value at least as high is recorded already; the
// other channel's value is kept. The file is created on the first call.
void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released);

// The same, with the digest of the manifest accepted: recorded with a higher counter, and
// with the same counter when none was recorded for it yet. The file is written only when
// it changes.
void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released, const std::string& manifestSha256);

}  // namespace tl::installer
