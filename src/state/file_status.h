#pragma once

#include <filesystem>

namespace tl::installer {

// Whether anything of that name is there (links followed). A missing file is no error;
// any other failure is the file-system error "exists" with the path.
bool fileExists(const std::filesystem::path& path);

}  // namespace tl::installer
