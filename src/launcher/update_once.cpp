#include "launcher/update_once.h"

#include <optional>
#include <string>
#include <system_error>

#include "engine/release_client.h"
#include "engine/update_road.h"
#include "platform/file_system.h"
#include "state/current_version.h"
#include "vocabulary/console_output.h"

namespace tl::installer {

int updateOnce(const LaunchOptions& options) {
    ReleaseClient client{options, openHttpSession()};

    createFolders(options.root);
    std::optional<std::string> current = readCurrentVersion(options.root);
    const PreparedUpdate prepared = prepareUpdate(client, {.current = current});
    // The one-shot update never relaunches, so whether a new launcher arrived does not matter.
    activateUpdate(options.root, prepared.version, current);
    logLine("Installed " + prepared.version + ".");
    return 0;
}

}  // namespace tl::installer
