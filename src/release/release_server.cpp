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

}  // namespace tl::installer
