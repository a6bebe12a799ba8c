#pragma once

#include <filesystem>
#include <string>

namespace tl::installer {

// "live" or "dev" from channel.json; else "dev" when dev-access.json exists; else "".
std::string readChannel(const std::filesystem::path& root);

// Records `channel` in channel.json unless it already reads as that channel.
void writeChannel(const std::filesystem::path& root, const std::string& channel);

}  // namespace tl::installer
