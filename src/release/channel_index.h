#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tl::installer {

// Channel name ("dev", "live") to the version published on it.
using ChannelIndex = std::map<std::string, std::string>;

ChannelIndex parseChannelIndex(std::string_view document, std::string_view publicKeyHex);
// Signed by any one of `publicKeysHex`.
ChannelIndex parseChannelIndex(std::string_view document,
                               const std::vector<std::string>& publicKeysHex);

}  // namespace tl::installer
