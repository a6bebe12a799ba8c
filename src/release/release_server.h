#pragma once

#include <string>
#include <string_view>

namespace tl::installer {

// The release server asked when the command line names none, fixed at build time (it ends
// in '/').
extern const std::string_view defaultServerUrl;

// The addresses of the release server, relative to its base URL (which ends in '/').
inline constexpr std::string_view kChannelIndexAddress = "channels.json";
inline constexpr std::string_view kManifestFileName = "server.json";
inline constexpr std::string_view kBlobFolder = "blobs/";
inline constexpr std::string_view kCompressedBlobSuffix = ".zst";

std::string channelManifestAddress(std::string_view channel);  // "live/server.json"
std::string blobAddress(std::string_view sha256);              // "blobs/<sha256>"
std::string compressedBlobAddress(std::string_view sha256);    // "blobs/<sha256>.zst"
// "blobs/<sha256>.from-<base sha256>.zst": the patch that makes the file from the base.
std::string patchBlobAddress(std::string_view sha256, std::string_view baseSha256);

}  // namespace tl::installer
