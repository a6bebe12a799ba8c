/*
 * Writes a shortcut as a desktop entry, using its name both for the file and inside the entry.
 */
#include "platform/shortcut.h"

#include "platform/desktop_entry.h"

namespace tl::installer {

std::filesystem::path writeShortcut(const std::filesystem::path& folder, const Shortcut& shortcut) {
    const auto file = folder / (shortcut.name + ".desktop");
    writeDesktopEntry(file, {shortcut.name, shortcut.program, shortcut.workingFolder});
    return file;
}

}  // namespace tl::installer
