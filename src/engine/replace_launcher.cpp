#include "engine/replace_launcher.h"

#include <system_error>

#include "platform/file_system.h"
#include "platform/files.h"
#include "state/install_root.h"

namespace tl::installer {

bool replaceLauncher(const std::filesystem::path& installRoot) {
    const auto newLauncher = installRoot / kNewLauncherFileName;
    const auto launcher = installRoot / kLauncherFileName;
    const auto oldLauncher = installRoot / kOldLauncherFileName;

    if (!fileExists(newLauncher))
        return false;
    // A waiting launcher left by an older install may lack its mode; it gets it before it
    // takes the name that is started.
    markExecutableIfProgram(newLauncher, launcher);

    // It may still be the image of an older launcher process; then the rename below fails.
    removeQuietly(oldLauncher);

    if (fileExists(launcher))
        moveReplacing(launcher, oldLauncher);
    try {
        moveReplacing(newLauncher, launcher);
    } catch (const std::exception&) {
        if (fileExists(oldLauncher))
            moveReplacing(oldLauncher, launcher);
        throw;
    }
    return true;
}

}  // namespace tl::installer
