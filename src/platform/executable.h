#pragma once

#include <filesystem>
#include <optional>

namespace tl::installer {

// Full path of the running executable; nothing when the system cannot tell, or when the
// path does not fit the 32768-unit buffer.
std::optional<std::filesystem::path> runningExecutablePath();

}  // namespace tl::installer
