#pragma once

#include <filesystem>
#include <string>

namespace tl::installer {

// A desktop-menu entry that starts one program in a terminal.
struct DesktopEntry {
    std::string name;               // UTF-8
    std::filesystem::path program;  // started without arguments
    std::filesystem::path workingFolder;
};

// Writes `entry` to `file` atomically (mode 0755), replacing an existing one. Throws on
// failure, also for a path that is not valid UTF-8.
void writeDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry);

// The entry's text, as written to the file.
std::string desktopEntryText(const DesktopEntry& entry);

// `program` as the quoted first word of an Exec= value, before the value's own escaping.
std::string quoteDesktopEntryArgument(const std::string& program);

}  // namespace tl::installer
