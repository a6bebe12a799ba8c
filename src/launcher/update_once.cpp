#include "launcher/update_once.h"

#include <system_error>

#include "engine/install_version.h"
#include "engine/release_client.h"
#include "engine/replace_launcher.h"
#include "engine/update_check.h"
#include "state/current_version.h"
#include "state/file_system.h"
#include "vocabulary/console_output.h"

namespace tl::installer {

int updateOnce(const LaunchOptions& options) {
    ReleaseClient client{options, openHttpSession()};

    createFolders(options.root);

    const ServerManifest manifest = checkForUpdate(client);
    const auto currentVersion = readCurrentVersion(options.root);
    installVersion(client, options.root, manifest, currentVersion);
    writeCurrentVersion(options.root, manifest.version);
    // The one-shot update never relaunches, so whether a new launcher arrived does not matter.
    replaceLauncher(options.root);
    logLine("Installed " + manifest.version + ".");
    return 0;
}

}  // namespace tl::installer
