/*
 * Finds the four folders from environment variables and, for the desktop, from the user's
 * user-dirs.dirs file. A specific source is tried first, then a path under HOME, and the answer is
 * nothing when neither is usable. The desktop lookup starts from the configuration folder and the
 * programs folder lies inside the data folder, so XDG_CONFIG_HOME and XDG_DATA_HOME affect these
 * two as well. Nothing is cached: each call reads the environment again.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace tl::installer {
namespace {

std::optional<std::filesystem::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* homeRelative) {
    // A relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u, the data folder
    // is /home/u/.local/share.
    if (auto folder = environmentPath(variable); folder && folder->is_absolute())
        return folder;
    if (auto home = environmentPath("HOME"))
        return *home / homeRelative;
    return std::nullopt;
}

// XDG_DESKTOP_DIR="$HOME/Desktop" in user-dirs.dirs, with $HOME expanded.
std::optional<std::filesystem::path> desktopFromUserDirs() {
    const auto config = roamingAppDataFolder();
    if (!config)
        return std::nullopt;
    // If the file cannot be opened, the first getline fails and the loop is skipped, which leaves
    // the choice to desktopFolder's fallback.
    std::ifstream file(*config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(file, line)) {
        // The key must start the line, so a commented-out entry is passed over; the first match
        // decides the result.
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.rfind("$HOME", 0) == 0) {
            const auto home = environmentPath("HOME");
            if (!home)
                return std::nullopt;
            // 5 is the length of "$HOME": with HOME=/home/u, "$HOME/Desktop" becomes
            // /home/u/Desktop.
            value = home->string() + value.substr(5);
        }
        if (value.empty() || value.front() != '/')
            return std::nullopt;
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> localAppDataFolder() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roamingAppDataFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> desktopFolder() {
    auto folder = desktopFromUserDirs();
    if (!folder) {
        const auto home = environmentPath("HOME");
        if (!home)
            return std::nullopt;
        folder = *home / "Desktop";
    }
    std::error_code error;
    if (!std::filesystem::is_directory(*folder, error))
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> programsFolder() {
    auto data = localAppDataFolder();
    if (!data)
        return std::nullopt;
    auto folder = *data / "applications";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // This check decides, not the error from creating: a folder that already exists is a success.
    if (!std::filesystem::is_directory(folder, error))
        return std::nullopt;
    return folder;
}

}  // namespace tl::installer
