#pragma once

#include <filesystem>

namespace tl::installer {

// Throws "Cannot locate the executable." when the path is unavailable.
std::filesystem::path executablePath();

}  // namespace tl::installer
