#include "setup/shortcuts.h"

#include <exception>
#include <optional>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/shortcut.h"

namespace tl::installer {
namespace {

constexpr const char* kShortcutName = "Tellur Server";

}  // namespace

void createShortcuts(const std::filesystem::path& launcherPath) {
    // A shortcut is read from anywhere, so a relative launcher path would point nowhere.
    std::error_code error;
    const auto program = std::filesystem::absolute(launcherPath, error);
    if (error)
        return;
    const Shortcut shortcut{kShortcutName, program, program.parent_path()};

    // Each folder on its own: a failure for one never costs the other.
    for (const auto& folder : {desktopFolder(), programsFolder()}) {
        if (!folder)
            continue;
        try {
            writeShortcut(*folder, shortcut);
        } catch (const std::exception&) {
            // Shortcuts are a convenience; setup goes on without them.
        }
    }
}

}  // namespace tl::installer
