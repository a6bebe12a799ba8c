#pragma once

#include <filesystem>
#include <string>

namespace tl::installer {

// Something the user starts a program by: a shell link on Windows, a desktop entry elsewhere.
struct Shortcut {
    std::string name;               // UTF-8; also the file's name, before the platform's own ending
    std::filesystem::path program;  // started without arguments
    std::filesystem::path workingFolder;
};

// Writes `shortcut` into `folder` in the platform's own form and returns its file:
// "<name>.lnk" on Windows, "<name>.desktop" (a desktop entry, mode 0755) elsewhere. A
// shortcut of the same name is replaced. Throws on failure.
std::filesystem::path writeShortcut(const std::filesystem::path& folder, const Shortcut& shortcut);

}  // namespace tl::installer
