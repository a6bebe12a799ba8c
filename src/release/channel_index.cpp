#include "release/channel_index.h"

#include <stdexcept>

#include "release/release_path.h"
#include "release/signed_document.h"

namespace tl::installer {

ChannelIndex parseChannelIndex(std::string_view document, std::string_view publicKeyHex) {
    return parseChannelIndex(document, std::vector<std::string>{std::string(publicKeyHex)});
}

ChannelIndex parseChannelIndex(std::string_view document,
                               const std::vector<std::string>& publicKeysHex) {
    const nlohmann::json body = verifySignedDocument(document, publicKeysHex);
    if (!body.is_object())
        throw std::runtime_error("Invalid channels document");
    ChannelIndex index;
    // The library keeps keys sorted, so the first bad member in byte order decides the message.
    for (const auto& [channel, version] : body.items()) {
        if (channel != "dev" && channel != "live")
            throw std::runtime_error("Unknown release channel");
        // The version becomes a folder name, so it must be one path component.
        index.emplace(channel, validateReleasePath(version, /*singleComponent=*/true));
    }
    return index;
}

}  // namespace tl::installer
