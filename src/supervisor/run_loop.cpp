#include "supervisor/run_loop.h"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine/release_client.h"
#include "engine/update_road.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "state/current_version.h"
#include "state/install_lock.h"
#include "state/install_root.h"
#include "state/version_in_use.h"
#include "supervisor/run_process.h"
#include "supervisor/update_watch.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

namespace fs = std::filesystem;

constexpr int kRestartExitCode = 75;
constexpr int kRestartAndStartExitCode = 76;
constexpr const char* kStateVariable = "TELLUR_STATE";
constexpr const char* kUpdateFlagVariable = "TELLUR_UPDATE_FLAG";

// Hands over to the launcher that has just replaced this one; it carries on in the same
// console while this process ends. A terminal here belongs to its foreground process, and a
// process started beside us would lose it (and its console input) the moment we end, so
// there the new launcher takes this very process over instead.
void relaunch(const LaunchOptions& options, std::string_view flags) {
    logLine("Restarting the updated Tellur Server.");
    const auto launcher = options.root / kLauncherFileName;
    const NativeString arguments = toWide(flags) + options.forwardedArgs;
    if (holdsForegroundTerminal())
        replaceProcess(launcher, arguments, options.root);
    runProcess(launcher, arguments, options.root, ProcessWait::none, kNoCreationFlags);
}

// Brings the install up to the published build; true when a new launcher has taken over.
// The new launcher locks the root at its own start, so `lock` ends before it starts.
bool updateAtStartUp(const LaunchOptions& options, std::optional<std::string>& current,
                     std::optional<FileLock>& lock) {
    std::optional<ReleaseClient> opened;
    opened.emplace(options, openHttpSession());
    ReleaseClient& client = *opened;
    try {
        const PreparedUpdate prepared =
            prepareUpdate(client, {.current = current, .sameVersion = SameVersion::leaveAlone});
        if (activateUpdate(options.root, prepared.version, current)) {
            opened.reset();  // the new launcher opens its own session
            lock.reset();
            relaunch(options, "--after-update");
            return true;
        }
    } catch (const std::exception& failure) {
        if (!current)
            throw;
        logLine(std::string("Update check failed, starting the installed build: ") +
                failure.what());
    }
    return false;
}

// Stops the run's watcher and waits for it, on every way out of a server run, so that no
// thread outlives its UpdateWatch.
class WatcherStop {
  public:
    explicit WatcherStop(UpdateWatch& watch) : watch_(watch) {}
    ~WatcherStop() { stopAndJoin(); }
    WatcherStop(const WatcherStop&) = delete;
    WatcherStop& operator=(const WatcherStop&) = delete;

    void stopAndJoin() {
        if (!watch_.thread.joinable())
            return;
        {
            std::lock_guard lock(watch_.mutex);
            watch_.stop = true;
        }
        watch_.wake.notify_all();
        watch_.thread.join();
    }

  private:
    UpdateWatch& watch_;
};

// The flags of the next server run.
struct ServerFlags {
    bool noBrowser = false;  // " --no-browser"
    bool start = false;      // " --start"
};

NativeString serverArguments(const ServerFlags& flags) {
    NativeString arguments = (fs::path("services") / "hosting" / "main.mjs").native();
    arguments += toWide(" --gui");
    if (flags.noBrowser)
        arguments += toWide(" --no-browser");
    if (flags.start)
        arguments += toWide(" --start");
    return arguments;
}

struct ServerRun {
    int exitCode;
    std::optional<std::string> pendingVersion;
};

ServerRun runServerOnce(const LaunchOptions& options, const std::string& current,
                        const ServerFlags& flags) {
    const fs::path versionFolder = options.root / kVersionsFolderName / toWide(current);
    logLine("Running " + current + ". Type quit to stop.");

    UpdateWatch watch(options);
    watch.thread = std::thread(watchForUpdates, std::ref(watch), current);
    WatcherStop watcherStop(watch);
    int exitCode;
    {
        // A one-shot update that moves the root on meanwhile must not prune it from under
        // the server; released before the switch that follows.
        const auto inUse = holdVersionInUse(versionFolder);
        exitCode = runProcess(versionFolder / "node.exe", serverArguments(flags), versionFolder,
                              ProcessWait::untilExit, kNoCreationFlags);
    }
    watcherStop.stopAndJoin();
    // The watcher has ended: pendingVersion no longer changes.
    return ServerRun{exitCode, watch.pendingVersion};
}

}  // namespace

fs::path stateFolder() {
    // A preset folder is used byte for byte as it was given.
    if (const auto preset = environmentVariable(kStateVariable); preset && !preset->empty()) {
        return fs::path(*preset);
    }
    const auto localData = localAppDataFolder();
    if (!localData)
        throw std::runtime_error("Cannot locate the local app data folder.");
    return *localData / "Tellur" / "Server";
}

int runLoop(const LaunchOptions& options, FileLock startUpLock) {
    const fs::path& root = options.root;
    std::optional<FileLock> lock(std::move(startUpLock));
    removeQuietly(root / kOldLauncherFileName);
    removeQuietly(root / kUpdatePendingFileName);
    setConsoleTitle("Tellur Server");

    ServerFlags flags{.noBrowser = options.afterUpdate || options.noBrowser,
                      .start = options.start};
    std::optional<std::string> current = readCurrentVersion(root);
    if (updateAtStartUp(options, current, lock))
        return 0;
    lock.reset();  // the server runs without it; the watcher takes it for each preparation

    ignoreConsoleInterrupt();
    setEnvironmentVariable(kStateVariable, stateFolder().string());
    setEnvironmentVariable(kUpdateFlagVariable,
                           fs::absolute(root / kUpdatePendingFileName).string());

    while (true) {
        const ServerRun run = runServerOnce(options, *current, flags);
        if (run.exitCode != kRestartExitCode && run.exitCode != kRestartAndStartExitCode) {
            return run.exitCode;
        }
        removeQuietly(root / kUpdatePendingFileName);
        if (!run.pendingVersion)
            continue;

        bool newLauncher = false;
        {
            // A one-shot update of the same root is waited out rather than pruned under.
            const FileLock activation = waitForInstallRoot(root);
            newLauncher = activateUpdate(root, *run.pendingVersion, current);
        }
        flags = {.noBrowser = true, .start = run.exitCode == kRestartAndStartExitCode};
        if (newLauncher) {
            relaunch(options, flags.start ? "--after-update --start" : "--after-update");
            return 0;
        }
        logLine("Installed " + *current + ".");
    }
}

}  // namespace tl::installer
