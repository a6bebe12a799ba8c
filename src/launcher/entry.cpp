/*
 * Turns a command line into one run of the launcher and its exit code. runLauncher parses the
 * options, answers a help request itself and hands the rest to chooseAndRunMode, which picks
 * between checking, setup, repair, a single update and the run loop. The choice rests on the mode
 * flags, the channel and whether the running executable is the one in the root. Failures thrown as
 * std::exception on the way end in the one handler here.
 */
#include "launcher/entry.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "engine/repair_build.h"
#include "launcher/command_line.h"
#include "launcher/executable_path.h"
#include "launcher/repair_root.h"
#include "launcher/update_once.h"
#include "launcher/usage.h"
#include "launcher/verify_root.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "setup/run_setup.h"
#include "state/channel_file.h"
#include "state/install_lock.h"
#include "state/install_root.h"
#include "supervisor/run_loop.h"
#include "vocabulary/console_output.h"

namespace tl::installer {
namespace {

int chooseAndRunMode(LaunchOptions& options) {
    // The flags are added as integers: --once with --verify gives 2 and is refused, no flag gives
    // 0 and passes.
    if (static_cast<int>(options.once) + options.verify + options.repair > 1)
        throw std::runtime_error("--once, --verify and --repair are modes: give one of them");
    if (options.verify) {
        // A check writes nothing: no channel is recorded, no folder made, no lock taken.
        if (options.channel.empty())
            options.channel = readChannel(options.root);
        if (options.channel.empty())
            options.channel = "live";
        return verifyRoot(options);
    }
    const bool fromRoot = isRunningFromRoot(options);
    // A channel given on the command line wins over the recorded one. With neither, a launcher
    // outside the root and without a mode enters setup with the channel still empty; the other
    // cases fall back to "live".
    if (options.channel.empty()) {
        options.channel = readChannel(options.root);
        if (options.channel.empty()) {
            if (!fromRoot && !options.once && !options.repair)
                return runSetup(options);
            options.channel = "live";
        }
    }
    const bool oneShot = options.once || options.repair;
    if (!fromRoot && !oneShot)
        return runSetup(options);
    if (options.repair)
        activeVersion(options);  // a root without a build is refused before anything is made
    createFolders(options.root);
    // Before anything is written: a second launcher leaves the root as it found it.
    FileLock lock = lockInstallRoot(options.root);
    finishInterruptedRepair(options.root);
    writeChannel(options.root, options.channel);
    if (options.repair)
        return repairRoot(options);
    if (options.once)
        return updateOnce(options);
    // The run loop takes the lock over; repairRoot and updateOnce run under the local one, which
    // lives until they return.
    return runLoop(options, std::move(lock));
}

}  // namespace

bool isRunningFromRoot(const LaunchOptions& options) {
    const auto executable = executablePath();
    // The name has to match too, so a renamed copy inside the root counts as outside it.
    if (executable.filename() != std::filesystem::path(kLauncherFileName))
        return false;
    return sameFileObject(executable.parent_path(), options.root);
}

int runLauncher(int argc, const NativeChar* const* argv) {
    try {
        LaunchOptions options = parseCommandLine(argc, argv);
        if (options.help) {
            std::cout << launcherUsage() << std::flush;
            return 0;
        }
        return chooseAndRunMode(options);
    } catch (const std::exception& failure) {
        logLine(std::string("Error: ") + failure.what());
        std::cout << "Press Enter to close." << std::endl;
        std::string ignored;
        // At the end of input this returns at once, so a closed stdin does not hold up the exit.
        std::getline(std::cin, ignored);
        return 1;
    }
}

}  // namespace tl::installer
