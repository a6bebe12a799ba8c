#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tl::installer {

// The most bytes each release document may hold, set when the launcher is built: a validly
// signed document of any size would otherwise be read whole into memory.
inline constexpr std::uint64_t kMostChannelIndexBytes = TELLUR_MOST_CHANNEL_INDEX_BYTES;
inline constexpr std::uint64_t kMostServerManifestBytes = TELLUR_MOST_SERVER_MANIFEST_BYTES;
inline constexpr std::uint64_t kMostSigningKeysBytes = TELLUR_MOST_SIGNING_KEYS_BYTES;

// "Oversized download: live/server.json is larger than 67108864 bytes (64 MiB), the most
// this launcher accepts."
std::string oversizedDocumentMessage(std::string_view address, std::uint64_t mostBytes);

}  // namespace tl::installer
