/*
 * Builds the help text as one string. launcherUsage joins fixed blocks with option lines made from
 * commandLineOptions(), the same list the command line is matched against, so a new option appears
 * here by itself. The state folder and the transport part are chosen at compile time, for Windows
 * or for other systems. The fixed blocks are aligned by hand; only the options' column is
 * computed.
 */
#include "launcher/usage.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "launcher/command_line.h"
#include "release/release_server.h"

namespace tl::installer {
namespace {

constexpr const char* kIntroduction =
    "Usage: TellurServer.exe [OPTION]...\n"
    "Installs the Tellur Server from its release server, keeps it up to date and runs it.\n";

// These texts restate the branches of chooseAndRunMode, so a change to the choice there has to be
// repeated here by hand.
constexpr const char* kModes =
    "Modes:\n"
    "  setup      when this program is not TellurServer.exe in its install root: checks the\n"
    "             folder, settles the channel, installs the build, creates shortcuts and\n"
    "             starts the installed launcher\n"
    "  run loop   when it is TellurServer.exe in its install root: updates, runs the server,\n"
    "             prepares newer builds while it runs and restarts into them\n"
    "  --once     updates the install root once and exits; the server is not started\n"
    "  --verify   checks the active build against its signed manifest kept in the root\n"
    "             (fetched when the root has none) and exits; writes nothing\n"
    "  --repair   checks, then puts right what differs by the road of an update, and exits\n";

// Code 2 is kVerifyFoundDamageExitCode written out as text; the two have to change together.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0          setup, a one-shot update, a relaunch after an update, a root that\n"
    "             verifies or was repaired, or --help\n"
    "  1          any failure: the error is printed after \"Error: \"\n"
    "  2          --verify: a file of the build or the root's launcher differs from what\n"
    "             was published\n"
    "  other      the server's own exit code, when it ends with any code but 75 or 76\n"
    "             (75 and 76 restart it, into a prepared update if there is one)\n";

#ifdef _WIN32
constexpr const char* kStateFolder = "Tellur\\Server";
constexpr const char* kTransportEnvironment =
    "  proxies and trusted certificates come from the system's own settings\n";
#else
constexpr const char* kStateFolder = "Tellur/Server";
constexpr const char* kTransportEnvironment =
    "  https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY\n"
    "             proxy for the release server (never used for 127.0.0.1 or localhost)\n"
    "  no_proxy, NO_PROXY\n"
    "             hosts reached without a proxy\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "             certificates trusted instead of the system's\n";
#endif

// Two passes: the first finds the longest spelled option, the second pads to it. If "--root
// FOLDER" with 13 characters is the longest, "--once" with 6 gets 7 blanks, then the 2 that part
// every option from its description.
std::string optionLines() {
    const auto options = commandLineOptions();
    std::size_t width = 0;
    const auto spelled = [](const CommandLineOption& option) {
        std::string text = option.name;
        // A flag has a null value, which must not reach the string append.
        if (option.value != nullptr)
            text += std::string(" ") + option.value;
        return text;
    };
    for (const auto& option : options)
        width = std::max(width, spelled(option).size());
    std::string lines = "Options:\n";
    for (const auto& option : options) {
        std::string text = spelled(option);
        // The width is at least the size of each text, so this only pads and never cuts.
        text.resize(width, ' ');
        lines += "  " + text + "  " + option.description + "\n";
    }
    return lines;
}

}  // namespace

std::string launcherUsage() {
    std::string usage = kIntroduction;
    usage += "\n" + optionLines();
    // No blank line comes before this one: it reads as the end of the options block.
    usage += "  This launcher's release server: " + std::string(defaultServerUrl) + "\n";
    // The blocks are plain character pointers, which cannot be added to a literal, so the newline
    // becomes a std::string first.
    usage += std::string("\n") + kModes;
    usage += std::string("\n") + kExitCodes;
    usage += "\nEnvironment:\n";
    usage += std::string(
                 "  TELLUR_STATE\n"
                 "             the server's state folder (default: \"") +
             kStateFolder +
             "\" in the local\n"
             "             application-data folder); handed on to the server\n";
    usage += kTransportEnvironment;
    return usage;
}

}  // namespace tl::installer
