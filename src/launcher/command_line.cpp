/*
 * Turns the launcher's arguments into LaunchOptions, driven by one table that also supplies the
 * option list for the usage text. Parsing looks an argument up in the table, and whether its row
 * names a value decides between setting a flag and consuming the next argument. Options with a
 * value are also rebuilt as quoted text that can be passed on to another process. Defaults for the
 * server and the root frame the loop: the first is set before it, the second looked up after it
 * only when still needed.
 */
#include "launcher/command_line.h"

#include <array>
#include <cwctype>
#include <stdexcept>
#include <string>

#include "launcher/executable_path.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "release/release_server.h"
#include "state/install_root.h"
#include "vocabulary/release_channel.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// A new kind needs a row in the table and a case in setFlag or setValue, whichever fits the row.
// Both switches ignore kinds they don't handle, so a forgotten case makes the option accepted
// without effect.
enum class OptionKind {
    root,
    server,
    interval,
    once,
    afterUpdate,
    start,
    noShortcuts,
    noLaunch,
    noBrowser,
    channel,
    verify,
    repair,
    help
};

// A null shown.value marks a flag; otherwise it is the placeholder for the value that must follow.
// Two rows may share a kind, as --help and -h do.
struct OptionName {
    CommandLineOption shown;
    OptionKind kind;
};

// Tested in this order; the usage lists them in the same order.
constexpr std::array<OptionName, 14> kOptions{{
    {{"--root", "FOLDER",
      "install root (default: this program's folder when it holds current.json or "
      "dev-access.json, otherwise \"Tellur Server\" in the local application-data folder)"},
     OptionKind::root},
    {{"--server", "URL",
      "release server, HTTPS (plain HTTP only to 127.0.0.1); default: the one this launcher "
      "was built with"},
     OptionKind::server},
    {{"--interval", "SECONDS", "time between update checks while the server runs (default 120)"},
     OptionKind::interval},
    {{"--once", nullptr, "update the install root once and exit, without running the server"},
     OptionKind::once},
    {{"--after-update", nullptr,
      "set by a launcher that has just replaced itself; the server starts without a browser"},
     OptionKind::afterUpdate},
    {{"--start", nullptr, "hand --start to the server's first run"}, OptionKind::start},
    {{"--no-shortcuts", nullptr, "setup creates no shortcuts"}, OptionKind::noShortcuts},
    {{"--no-launch", nullptr, "setup does not start the installed launcher at its end"},
     OptionKind::noLaunch},
    {{"--no-browser", nullptr, "hand --no-browser to the server"}, OptionKind::noBrowser},
    {{"--channel", "CHANNEL",
      "release channel: live (or 1) or dev (or 2); default: the one the root records, "
      "otherwise asked at setup"},
     OptionKind::channel},
    {{"--verify", nullptr,
      "check the active build and the root's launcher against the build's signed manifest and "
      "exit (0: as published, 2: something differs); changes nothing"},
     OptionKind::verify},
    {{"--repair", nullptr,
      "check as --verify does, then download again what differs, drop files not part of the "
      "build, replace a differing launcher, and exit; not while a server runs from the build"},
     OptionKind::repair},
    {{"--help", nullptr, "print this help and exit"}, OptionKind::help},
    {{"-h", nullptr, "the same as --help"}, OptionKind::help},
}};

// Widens unit by unit without decoding, so it is right for ASCII text only.
NativeString native(std::string_view ascii) {
    return NativeString(ascii.begin(), ascii.end());
}

// std::stoi semantics with its messages, on platform text.
std::int64_t parseInterval(const NativeString& value) {
    try {
        // The range is that of int, not of the wider return type: with a 32-bit int, 3000000000 is
        // out of range.
        return std::stoi(toNarrow(value));
    } catch (const std::invalid_argument&) {
        // The text in what() differs between standard libraries; throwing anew with fixed words
        // keeps the message the same on the platforms.
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

// Called for rows without a value; the kinds that take one fall to the default.
void setFlag(LaunchOptions& options, OptionKind kind) {
    switch (kind) {
        case OptionKind::once:
            options.once = true;
            break;
        case OptionKind::afterUpdate:
            options.afterUpdate = true;
            break;
        case OptionKind::start:
            options.start = true;
            break;
        case OptionKind::noShortcuts:
            options.noShortcuts = true;
            break;
        case OptionKind::noLaunch:
            options.noLaunch = true;
            break;
        case OptionKind::noBrowser:
            options.noBrowser = true;
            break;
        case OptionKind::verify:
            options.verify = true;
            break;
        case OptionKind::repair:
            options.repair = true;
            break;
        case OptionKind::help:
            options.help = true;
            break;
        default:
            break;
    }
}

// Called for rows with a value. Interval and channel are converted here and can throw, which ends
// the parsing; root and server are stored as given.
void setValue(LaunchOptions& options, OptionKind kind, const NativeString& value) {
    switch (kind) {
        case OptionKind::root:
            options.root = value;
            break;
        case OptionKind::server:
            options.server = value;
            break;
        case OptionKind::interval:
            options.interval = parseInterval(value);
            break;
        case OptionKind::channel: {
            auto channel = channelFromWord(value);
            if (!channel)
                throw std::runtime_error("--channel takes live or dev");
            options.channel = *channel;
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Reads from left to right, so a repeated option with a value keeps its last one. Throws on an
// unknown argument, a missing value or a value that cannot be converted.
LaunchOptions parseCommandLine(int argc, const NativeChar* const* argv) {
    LaunchOptions options;
    options.server = native(defaultServerUrl);
    for (int index = 1; index < argc; ++index) {
        const NativeStringView argument(argv[index]);
        const OptionName* option = nullptr;
        for (const auto& candidate : kOptions) {
            // The whole argument must match, so --root=FOLDER is unknown; the value has to be an
            // argument of its own.
            if (argument == NativeStringView(native(candidate.shown.name))) {
                option = &candidate;
                break;
            }
        }
        if (option == nullptr)
            throw std::runtime_error("Unknown argument " + toNarrow(argument));
        if (option->shown.value == nullptr) {
            setFlag(options, option->kind);
            // Flags are not added to forwardedArgs; only options with values are.
            continue;
        }
        if (index + 1 >= argc)
            throw std::runtime_error(std::string("Missing value for ") + option->shown.name);
        // The next argument is taken as the value whatever it looks like, and the increment keeps
        // the loop from reading it again as an option.
        const NativeString value(argv[++index]);
        // Repeats are forwarded in their order, so a launcher that parses them this way ends with
        // the same last value.
        options.forwardedArgs += forwardedPiece(native(option->shown.name), value);
        setValue(options, option->kind, value);
    }
    // The empty test must come first, as back() on an empty string is undefined. An address that
    // already ends in a slash stays as it is.
    if (options.server.empty() || options.server.back() != '/')
        options.server.push_back('/');
    // Help needs no root, so it works where no root can be found.
    if (options.root.empty() && !options.help)
        options.root = defaultRoot();
    return options;
}

// Copies from the table the parser searches, so the list shown and the options accepted cannot
// drift apart.
std::vector<CommandLineOption> commandLineOptions() {
    std::vector<CommandLineOption> shown;
    for (const auto& option : kOptions)
        shown.push_back(option.shown);
    return shown;
}

// Either marker file alone makes the program's own folder the root, so a folder that holds only
// the access file counts before any build is current. The local data folder is asked for only when
// both are absent, and only then can its lack be an error.
std::filesystem::path defaultRoot() {
    auto folder = executablePath().parent_path();
    if (fileExists(folder / kCurrentVersionFileName))
        return folder;
    if (fileExists(folder / kDevAccessFileName))
        return folder;
    const auto localData = localAppDataFolder();
    if (!localData)
        throw std::runtime_error("Cannot locate the local app data folder.");
    return *localData / "Tellur Server";
}

// Builds one option as command-line text for the Windows quoting rules, with a leading space so
// that pieces can simply be appended to each other. The value is quoted even when it has no
// spaces, which also keeps an empty one as an argument.
NativeString forwardedPiece(NativeStringView name, NativeStringView value) {
    // Backslashes double only where they come before a quote (an escaped one, or the
    // closing one), so a value like C:\Servers\ comes back unchanged.
    NativeString piece = native(" ");
    piece += name;
    piece += native(" \"");
    std::size_t backslashes = 0;
    for (const NativeChar unit : value) {
        if (unit == '\\') {
            // Backslashes are held back until the next unit shows whether they stand before a
            // quote.
            ++backslashes;
            continue;
        }
        if (unit == '"') {
            // One backslash before a quote becomes three: two that read back as one, and one that
            // escapes the quote.
            piece.append(backslashes * 2 + 1, '\\');
        } else {
            piece.append(backslashes, '\\');
        }
        backslashes = 0;
        piece.push_back(unit);
    }
    piece.append(backslashes * 2, '\\');
    piece.push_back('"');
    return piece;
}

}  // namespace tl::installer
