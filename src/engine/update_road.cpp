#include "engine/update_road.h"

#include <system_error>
#include <utility>

#include "engine/file_digest_in_advance.h"
#include "engine/install_version.h"
#include "engine/replace_launcher.h"
#include "engine/update_check.h"
#include "platform/file_system.h"
#include "state/current_version.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {

PreparedUpdate prepareUpdate(ReleaseClient& client, const UpdateRequest& request) {
    const std::filesystem::path& root = client.options.root;
    // Where the installed launcher is compared in any case, it is hashed while the documents
    // arrive; elsewhere only a new build compares it, which most checks do not find.
    std::optional<FileDigestInAdvance> installedLauncher;
    if (request.sameVersion == SameVersion::installAgain)
        installedLauncher.emplace(root / kLauncherFileName);

    const ServerManifest manifest = checkForUpdate(client);
    PreparedUpdate prepared{manifest.version, manifest.version != request.current.value_or("") &&
                                                  manifest.version != request.prepared};
    if (!prepared.isNew && request.sameVersion == SameVersion::leaveAlone)
        return prepared;
    if (prepared.isNew && request.foundLine == FoundLine::printed) {
        logLine(channelDisplayName(client.options.channel) + " build " + manifest.version +
                " found. Downloading.");
    }
    installVersion(client, root, manifest, request.current,
                   installedLauncher ? &*installedLauncher : nullptr);
    return prepared;
}

bool activateUpdate(const std::filesystem::path& root, const std::string& version,
                    std::optional<std::string>& active) {
    const auto prepared = root / kVersionsFolderName / toWide(version) / kVersionFileName;
    std::optional<std::string> switched =
        fileExists(prepared) ? std::optional(version) : readCurrentVersion(root);
    if (switched) {
        // Written again only when it changes; the pruning also clears what a root moved on by
        // another launcher still held for a server.
        writeCurrentVersion(root, *switched);
        active = std::move(switched);
    }
    return replaceLauncher(root);
}

}  // namespace tl::installer
