#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// The whole content of a file; throws "Cannot read " + path.
std::string readWholeFile(const std::filesystem::path& path);

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> tryReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with exactly `bytes` through `path` + ".tmp"; the old content stays until
// the final move. Throws "Cannot write " + path, or the system error "Rename failed".
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tl::installer
