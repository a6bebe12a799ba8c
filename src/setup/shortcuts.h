#pragma once

#include <filesystem>

namespace tl::installer {

// Shortcuts to the installed launcher on the desktop and in the programs menu; silent on
// failure.
void createShortcuts(const std::filesystem::path& launcherPath);

}  // namespace tl::installer
