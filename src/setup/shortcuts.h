#pragma once

#include <filesystem>

namespace tl::installer {

// Desktop and applications-menu entries for the installed launcher; silent on failure.
void createShortcuts(const std::filesystem::path& launcherPath);

}  // namespace tl::installer
