#include "supervisor/update_watch.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "engine/release_client.h"
#include "engine/update_road.h"
#include "platform/atomic_file.h"
#include "state/install_lock.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"

namespace tl::installer {
namespace {

void reportFailure(const std::exception& failure) {
    logLine(std::string("Update check failed: ") + failure.what());
}

// Waits one interval, or less when the run loop sets `stop`; true when it has.
bool waitForNextCheck(UpdateWatch& watch) {
    std::unique_lock lock(watch.mutex);
    if (watch.options.interval > 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(watch.options.interval);
        watch.wake.wait_until(lock, deadline, [&watch] { return watch.stop; });
    }
    return watch.stop;
}

// Prepares the published build when it is new; false once `stop` came during the install.
bool checkOnce(UpdateWatch& watch, ReleaseClient& client, const std::string& current) {
    // Another launcher is installing into the root: this check is skipped, the next one
    // tries again.
    const auto lock = tryLockInstallRoot(watch.options.root);
    if (!lock)
        return true;
    // Only this thread writes pendingVersion, so reading it without the lock is safe.
    const PreparedUpdate prepared = prepareUpdate(client, {.current = current,
                                                           .prepared = watch.pendingVersion,
                                                           .sameVersion = SameVersion::leaveAlone,
                                                           .foundLine = FoundLine::printed});
    if (!prepared.isNew)
        return true;
    {
        std::lock_guard lock(watch.mutex);
        // The server has ended meanwhile: the run loop is past the point of reading an
        // announcement, so the build stays installed but unannounced.
        if (watch.stop)
            return false;
        watch.pendingVersion = prepared.version;
    }
    writeFileAtomically(watch.options.root / kUpdatePendingFileName, prepared.version);
    logLine("Update " + prepared.version + " is ready. It installs when no players are connected.");
    return true;
}

}  // namespace

void watchForUpdates(UpdateWatch& watch, std::string current) {
    // A session that cannot be opened ends the watcher, never the launcher: the server keeps
    // running, it only goes without background updates for this run.
    std::optional<ReleaseClient> client;
    try {
        client.emplace(watch.options, openHttpSession());
    } catch (const std::exception& failure) {
        reportFailure(failure);
        return;
    }

    while (!waitForNextCheck(watch)) {
        try {
            if (!checkOnce(watch, *client, current))
                return;
        } catch (const std::exception& failure) {
            reportFailure(failure);
        }
    }
}

}  // namespace tl::installer
