#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tl::installer {

// The active version named by current.json; nothing when the file does not exist.
std::optional<std::string> readCurrentVersion(const std::filesystem::path& root);

// Makes `version` active, then removes every other entry of the versions folder.
void writeCurrentVersion(const std::filesystem::path& root, const std::string& version);

}  // namespace tl::installer
