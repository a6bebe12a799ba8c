#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tl::installer {

// Channel name ("dev", "live") to the version published on it.
using ChannelIndex = std::map<std::string, std::string>;

ChannelIndex parseChannelIndex(std::string_view document, std::string_view publicKeyHex);

}  // namespace tl::installer
