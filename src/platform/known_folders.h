#pragma once

#include <filesystem>
#include <optional>

namespace tl::installer {

// The user's folders, as the desktop of this platform names them. Nothing when unavailable.
std::optional<std::filesystem::path> localAppDataFolder();
std::optional<std::filesystem::path> roamingAppDataFolder();
std::optional<std::filesystem::path> desktopFolder();   // nothing when it does not exist
std::optional<std::filesystem::path> programsFolder();  // created when missing

}  // namespace tl::installer
