#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tl::installer {

// Channel name ("dev", "live") to the version published on it.
using ChannelIndex = std::map<std::string, std::string>;

ChannelIndex parseChannelIndex(std::string_view document, std::string_view publicKeyHex);
// Signed by any one of `publicKeysHex`.
ChannelIndex parseChannelIndex(std::string_view document,
                               std::span<const std::string_view> publicKeysHex);

}  // namespace tl::installer
