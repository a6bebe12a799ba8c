#include "launcher/update_once.h"

#include <system_error>

#include "engine/file_digest_in_advance.h"
#include "engine/install_version.h"
#include "engine/release_client.h"
#include "engine/replace_launcher.h"
#include "engine/update_check.h"
#include "state/current_version.h"
#include "state/file_system.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"

namespace tl::installer {

int updateOnce(const LaunchOptions& options) {
    ReleaseClient client{options, openHttpSession()};

    createFolders(options.root);

    // The launcher in the root is hashed while the documents arrive.
    FileDigestInAdvance installedLauncher(options.root / kLauncherFileName);
    const ServerManifest manifest = checkForUpdate(client);
    const auto currentVersion = readCurrentVersion(options.root);
    installVersion(client, options.root, manifest, currentVersion, &installedLauncher);
    writeCurrentVersion(options.root, manifest.version);
    // The one-shot update never relaunches, so whether a new launcher arrived does not matter.
    replaceLauncher(options.root);
    logLine("Installed " + manifest.version + ".");
    return 0;
}

}  // namespace tl::installer
