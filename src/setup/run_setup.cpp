/*
 * Runs a first install in a fixed order: check the folder, settle the channel, lock the root,
 * prepare and activate a build, then add shortcuts and start the launcher. The chosen channel goes
 * both into the caller's options, which the release client is built from, and into the root. An
 * exception that leaves a step ends setup there, so nothing after it runs.
 */
#include "setup/run_setup.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "engine/release_client.h"
#include "engine/repair_build.h"
#include "engine/update_check.h"
#include "engine/update_road.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "setup/install_folder_check.h"
#include "setup/shortcuts.h"
#include "state/channel_file.h"
#include "state/current_version.h"
#include "state/install_lock.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"
#include "vocabulary/release_channel.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr const char* kChannelPrompt = "Server channel: 1 Live, 2 Dev (Enter for Live): ";

bool isSpace(char c) {
    // std::isspace is undefined for negative values, which bytes above 127 give where char is
    // signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& line) {
    std::size_t end = line.size();
    // Cuts the end first, so a blank line leaves `end` at 0 and yields an empty string; " 2 \r"
    // gets end 2 and begin 1, giving "2".
    while (end > 0 && isSpace(line[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && isSpace(line[begin]))
        ++begin;
    return line.substr(begin, end - begin);
}

}  // namespace

std::string promptChannel() {
    for (;;) {
        std::cout << kChannelPrompt << std::flush;
        std::string line;
        // End of input has to leave the loop, since later reads would fail too and the prompt
        // would repeat forever.
        if (!std::getline(std::cin, line))
            return "live";
        const std::string answer = trimmed(line);
        if (answer.empty())
            return "live";
        if (auto channel = channelFromWord(toWide(answer)))
            return *channel;
    }
}

int runSetup(LaunchOptions& options) {
    const std::filesystem::path& root = options.root;
    logLine("Installing to " + toNarrow(root.native()));
    // Comes before the folders are created, so a refused root is left untouched.
    checkInstallFolder(options);
    if (options.channel.empty())
        options.channel = promptChannel();
    logLine("Channel: " + channelDisplayName(options.channel));

    createFolders(root);
    // Taken after the prompt, so no lock is held while the user decides, and before the repair and
    // channel steps change the root.
    std::optional<FileLock> lock = lockInstallRoot(root);
    finishInterruptedRepair(root);
    writeChannel(root, options.channel);

    ReleaseClient client{options, openHttpSession()};
    std::optional<std::string> current = readCurrentVersion(root);
    const PreparedUpdate prepared = prepareUpdate(client, {.current = current});
    // A new launcher is simply in place; nothing here runs the old one.
    activateUpdate(root, prepared.version, current);

    const auto launcherPath = root / kLauncherFileName;
    if (!options.noShortcuts)
        createShortcuts(launcherPath);
    logLine("Installed " + prepared.version + ".");
    lock.reset();  // the installed launcher locks the root at its own start
    if (!options.noLaunch)
        startProcess(launcherPath, NativeString(), root, ProcessWait::none, kCreateNewConsole);
    return 0;
}

}  // namespace tl::installer
