#pragma once

#include <filesystem>

namespace tl::installer {

// Removes a folder with everything in it, ignoring every error, its files on several
// threads: a build holds thousands, and on a file system that discards freed blocks each
// removal waits for the disk. Links are removed, never followed.
void removeTree(const std::filesystem::path& folder) noexcept;

}  // namespace tl::installer
