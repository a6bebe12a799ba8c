/*
 * Joins strings into server-relative addresses; the channel and hashes are not checked here, so
 * that is up to the caller.
 */
#include "release/release_server.h"

namespace tl::installer {

std::string channelManifestAddress(std::string_view channel) {
    return std::string(channel) + "/" + std::string(kManifestFileName);
}

std::string blobAddress(std::string_view sha256) {
    return std::string(kBlobFolder) + std::string(sha256);
}

std::string compressedBlobAddress(std::string_view sha256) {
    return blobAddress(sha256) + std::string(kCompressedBlobSuffix);
}

// The target's hash goes first and the base's second; swapping them still compiles but names
// another patch.
std::string patchBlobAddress(std::string_view sha256, std::string_view baseSha256) {
    return blobAddress(sha256) + ".from-" + std::string(baseSha256) +
           std::string(kCompressedBlobSuffix);
}

}  // namespace tl::installer
