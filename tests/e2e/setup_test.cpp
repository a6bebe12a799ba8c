/*
 * Runs the launcher as a setup program from outside any install root and checks what it prints,
 * writes and starts. The fixture publishes a live and a dev build, serves them with nginx and
 * names a root that does not exist yet; runLauncher() then starts the launcher in an isolated home
 * folder with scripted console input. The server inside the builds is a shell script that leaves a
 * record file, so a test can tell whether and how it was started. Tests compare the console text,
 * the files in the root, the desktop entries and, for a repeated setup, nginx's access log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The prompt ends without a newline, and piped input is not echoed. A repeated prompt or the next
// message therefore follows on the same line, and expected outputs simply append to this text.
constexpr const char* kPrompt = "Server channel: 1 Live, 2 Dev (Enter for Live): ";
constexpr const char* kLiveVersion = "1.0.0";
constexpr const char* kDevVersion = "2.0.0-dev";

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t closedPort() {
    // The address has port 0, so the kernel chooses a free one, which getsockname reads back in
    // network byte order. Closing the socket leaves the port with no listener, and connections to
    // it are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A last line counts with or without its newline: "a\nb" and "a\nb\n" both give two lines. Empty
// text gives none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The console output without the install progress lines, whose number depends on file sizes.
std::string withoutProgress(const std::string& output, const std::string& version) {
    std::string kept;
    for (const auto& line : linesOf(output)) {
        // The version and the colon belong to the prefix, so only progress lines of the expected
        // build are dropped. Progress for any other version stays and fails the comparison.
        if (line.rfind("[Tellur Server] Downloading " + version + ": ", 0) == 0)
            continue;
        // Each kept line gets a newline, so an output that ended without one is returned with one
        // added.
        kept += line + "\n";
    }
    return kept;
}

std::vector<fs::path> desktopEntriesBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    // The iterator throws if the folder is missing, so the folder must exist before the call.
    // SetUp() creates the home folder for this.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".desktop")
            found.push_back(entry.path());
    }
    return found;
}

// Request paths that nginx logged after the first `skip` bytes of its access log.
std::vector<std::string> requestsLogged(const fs::path& accessLog, std::size_t skip) {
    std::vector<std::string> paths;
    // `skip` is the size of the log at an earlier moment. It must not exceed the present size, or
    // substr throws.
    const std::string log = readFile(accessLog).substr(skip);
    for (const auto& line : linesOf(log)) {
        // The match, quote and trailing space included, is five characters long, so the path
        // starts at begin + 5 and runs to the next space: "GET /channels.json HTTP/1.1" yields
        // /channels.json. Lines for other methods are skipped.
        const auto begin = line.find("\"GET ");
        if (begin == std::string::npos)
            continue;
        const auto end = line.find(' ', begin + 5);
        paths.push_back(line.substr(begin + 5, end - begin - 5));
    }
    return paths;
}

// A release store with a live and a dev build served by nginx, a test launcher outside any
// install root, and a home folder of its own for every launcher the test starts.
class Setup : public TempDirTest {
  protected:
    void SetUp() override {
        store_ = dir() / "store";
        publishBuild(kLiveVersion, "live");
        publishBuild(kDevVersion, "dev");
        server_.emplace(store_);
        launcher_ = installTestLauncher(dir() / "bin");
        // The root is only named, never created, so tests can tell whether the launcher made it.
        // The space in its name has to survive arguments and desktop entries.
        root_ = dir() / "install" / "Tellur Server";
        fs::create_directories(home() / "Desktop");
    }

    fs::path home() const { return dir() / "home"; }
    fs::path serverRecord() const { return dir() / "server-ran"; }
    fs::path accessLog() const { return server_->runFolder() / "access.log"; }

    // The server stand-in records where and how it was started, and in which session.
    std::string serverScript() const {
        // The record has three lines: working folder, arguments and session id, which is the sixth
        // field of /proc/<pid>/stat. Splitting at spaces works because the script's name, an
        // earlier field, contains none. The text goes to a .tmp file and is then renamed, so a
        // test that polls for the record never reads half of it.
        const std::string record = serverRecord().string();
        return "#!/bin/sh\n"
               "{ pwd; echo \"$*\"; cut -d' ' -f6 /proc/$$/stat; } > '" +
               record +
               ".tmp'\n"
               "mv '" +
               record + ".tmp' '" + record +
               "'\n"
               "exit 0\n";
    }

    void publishBuild(const std::string& version, const std::string& channel) {
        // The build folder stays behind under this name, and a later test publishes it again into
        // a store of its own.
        const auto build = dir() / ("build-" + version);
        // The version is written into main.mjs, so the two builds differ in content and not just
        // in name.
        makeBuild(
            build,
            {{"node.exe", serverScript()}, {"services/hosting/main.mjs", "// " + version + "\n"}},
            TELLUR_TEST_LAUNCHER);
        publish(store_, build, version, channel, {"--level", "1"});
    }

    // Without a working folder the default of the isolated options stays in force. Tests set
    // serverUrl_ beforehand to use another store than the fixture's.
    ChildResult runLauncher(const std::vector<std::string>& extra, const std::string& input = "",
                            const fs::path& workingFolder = {}) {
        std::vector<std::string> arguments{"--root", root_.string(), "--server",
                                           serverUrl_.empty() ? server_->url() : serverUrl_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto options = isolatedLauncherOptions(home());
        options.input = input;
        if (!workingFolder.empty())
            options.workingFolder = workingFolder;
        // An installed launcher talks to the built-in release server; here that road ends at a
        // closed port on this machine.
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort());
        for (const char* name : {"https_proxy", "HTTPS_PROXY"})
            options.environment[name] = nowhere;
        // These are removed, so that a proxy set on the machine running the tests cannot catch the
        // launcher's requests.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            options.environment[name] = std::nullopt;
        }
        for (const char* name : {"no_proxy", "NO_PROXY"})
            options.environment[name] = "127.0.0.1";
        return runChild(launcher_, arguments, options);
    }

    std::string installingLine() const {
        return "[Tellur Server] Installing to " + root_.string() + "\n";
    }

    void expectInstalled(const std::string& version, const std::string& channel) {
        EXPECT_EQ(readFile(root_ / "channel.json"), "{\"channel\":\"" + channel + "\"}");
        // The quotes are part of the search, so 1.0.0 is not found inside a longer version that
        // merely begins with it.
        EXPECT_NE(readFile(root_ / "current.json").find("\"" + version + "\""), std::string::npos);
        EXPECT_TRUE(fs::is_regular_file(root_ / "versions" / version / "node.exe"));
        EXPECT_EQ(readFile(root_ / "TellurServer.exe"), readFile(TELLUR_TEST_LAUNCHER));
        // A leftover .new.exe would mean that the launcher was unpacked but never moved into
        // place.
        EXPECT_FALSE(fs::exists(root_ / "TellurServer.new.exe"));
    }

    // Exec is quoted because the root contains a space and the line is split into arguments. Path
    // is a single value and takes the space as it is.
    std::string expectedEntry() const {
        return "[Desktop Entry]\nType=Application\nName=Tellur Server\nExec=\"" +
               (root_ / "TellurServer.exe").string() + "\"\nPath=" + root_.string() +
               "\nTerminal=true\n";
    }

    fs::path store_;
    std::optional<NginxServer> server_;
    fs::path launcher_;
    fs::path root_;
    std::string serverUrl_;  // empty: the store of the fixture
};

// `prompts` is how often the question is expected, which is one more than the number of answers
// that were not understood.
struct AnswerCase {
    const char* name;
    std::string input;
    int prompts;
    bool dev;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class SetupPrompt : public Setup, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SetupPrompt, TheAnswerChoosesTheChannelThatIsInstalled) {
    const auto& c = GetParam();
    const auto result = runLauncher({"--no-shortcuts", "--no-launch"}, c.input);
    const std::string version = c.dev ? kDevVersion : kLiveVersion;
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    std::string prompts;
    for (int i = 0; i < c.prompts; ++i)
        prompts += kPrompt;
    // The prompts are joined without a separator. For "3\n1\n" the 3 is not accepted, so the
    // prompt appears twice, then "Channel: Live" and the installation of 1.0.0 follow.
    EXPECT_EQ(withoutProgress(result.output, version),
              installingLine() + prompts + "[Tellur Server] Channel: " + (c.dev ? "Dev" : "Live") +
                  "\n" + "[Tellur Server] Installed " + version + ".\n");
    expectInstalled(version, c.dev ? "dev" : "live");
}

// Blanks around an answer are ignored, a name works as well as a number and in any case, and an
// empty answer or the end of input means Live. The last two cases ask again after an answer that
// fits neither channel.
INSTANTIATE_TEST_SUITE_P(Answers, SetupPrompt,
                         ::testing::Values(AnswerCase{"EmptyLine", "\n", 1, false},
                                           AnswerCase{"SpacesOnly", "    \n", 1, false},
                                           AnswerCase{"EndOfInput", "", 1, false},
                                           AnswerCase{"TwoInSpaces", " 2 \n", 1, true},
                                           AnswerCase{"DevCapitals", "DEV\n", 1, true},
                                           AnswerCase{"ThreeThenOne", "3\n1\n", 2, false},
                                           AnswerCase{"BetaThenDev", "beta\ndev\n", 2, true}));

TEST_F(Setup, ChannelOnTheCommandLineSkipsThePrompt) {
    // The input would choose Live if the prompt were shown, so an installed dev build proves that
    // it was not consulted.
    const auto result = runLauncher({"--channel", "dev", "--no-shortcuts", "--no-launch"}, "1\n");
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(withoutProgress(result.output, kDevVersion),
              installingLine() + "[Tellur Server] Channel: Dev\n[Tellur Server] Installed " +
                  kDevVersion + ".\n");
    expectInstalled(kDevVersion, "dev");
}

TEST_F(Setup, NoShortcutsAndNoLaunchEndAfterTheInstalledLine) {
    const auto result = runLauncher({"--channel", "live", "--no-shortcuts", "--no-launch"});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    // runChild reads until every holder of the output pipe has gone, so a started launcher
    // would have added its own lines.
    const std::string last = "[Tellur Server] Installed " + std::string(kLiveVersion) + ".\n";
    // This has to hold before the next line: the sizes are unsigned, and a shorter output would
    // make the difference wrap around to a huge position.
    ASSERT_GE(result.output.size(), last.size());
    EXPECT_EQ(result.output.substr(result.output.size() - last.size()), last);
    EXPECT_TRUE(desktopEntriesBelow(home()).empty());
    EXPECT_FALSE(fs::exists(serverRecord()));
    expectInstalled(kLiveVersion, "live");
}

TEST_F(Setup, ShortcutsAreWrittenInsideTheUsersFolders) {
    const auto result = runLauncher({"--channel", "live", "--no-launch"});
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    const fs::path entries[] = {home() / "Desktop" / "Tellur Server.desktop",
                                home() / "data" / "applications" / "Tellur Server.desktop"};
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::is_regular_file(entry));
        EXPECT_EQ(readFile(entry), expectedEntry());
        // The comparison covers the full set of permission bits, so the entry must be exactly
        // 0755, executable for everyone and writable only by its owner.
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::mask, fs::perms(0755));
    }
    // The two entries checked above must be the only ones, so nothing was written elsewhere below
    // the home folder.
    EXPECT_EQ(desktopEntriesBelow(home()).size(), 2u);
    EXPECT_FALSE(fs::exists(serverRecord()));
}

TEST_F(Setup, TheInstalledLauncherStartsFromTheRootAndRunsTheServer) {
    // No flags are given, so setup goes all the way: the empty line chooses Live, shortcuts are
    // written and the installed launcher is started.
    const auto result = runLauncher({}, "\n");
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The record comes from a server started by a second launcher, whose progress the first one's
    // exit code says nothing about. It is therefore polled for, up to a limit that only a failing
    // run reaches.
    while (!fs::exists(serverRecord()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(serverRecord())) << result.output << result.errors;
    const auto record = linesOf(readFile(serverRecord()));
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(fs::path(record[0]), fs::canonical(root_ / "versions" / kLiveVersion));
    EXPECT_EQ(record[1], "services/hosting/main.mjs --gui");
    // getsid(0) is the session of this test process, which a plainly started child would share. A
    // different number shows that the installed launcher was detached from it.
    EXPECT_NE(record[2], std::to_string(::getsid(0)))
        << "the installed launcher runs in a session of its own";
    // The pieces are searched for one by one, because progress lines and the lines of the second
    // launcher stand in the same output.
    EXPECT_NE(result.output.find(installingLine() + kPrompt + "[Tellur Server] Channel: Live\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("[Tellur Server] Installed " + std::string(kLiveVersion) + ".\n"),
              std::string::npos);
    EXPECT_NE(result.output.find("[Tellur Server] Running " + std::string(kLiveVersion) +
                                 ". Type quit to stop.\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(desktopEntriesBelow(home()).size(), 2u);
}

TEST_F(Setup, SecondSetupIntoACompleteRootDownloadsNothing) {
    const auto first = runLauncher({"--channel", "live", "--no-launch"});
    ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
    struct stat before {};
    ::stat((root_ / "TellurServer.exe").c_str(), &before);
    // One shortcut is removed, so that finding it afterwards proves that the second setup wrote
    // it.
    fs::remove(home() / "Desktop" / "Tellur Server.desktop");
    // The log's size now marks where the second setup begins, which keeps the downloads of the
    // first out of the comparison.
    const std::size_t logged = readFile(accessLog()).size();

    const auto second = runLauncher({"--channel", "live", "--no-launch"});
    ASSERT_EQ(second.exitCode, 0) << second.output << second.errors;
    // The output is compared without removing progress lines, so even one of them would show that
    // something was downloaded.
    EXPECT_EQ(second.output, installingLine() +
                                 "[Tellur Server] Channel: Live\n[Tellur Server] Installed " +
                                 kLiveVersion + ".\n");
    // Only the channel index and the manifest of the live build may be asked for, in this order.
    EXPECT_EQ(requestsLogged(accessLog(), logged),
              (std::vector<std::string>{"/channels.json", "/live/server.json"}));
    expectInstalled(kLiveVersion, "live");
    struct stat after {};
    ::stat((root_ / "TellurServer.exe").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged launcher stays in place";
    EXPECT_EQ(readFile(home() / "Desktop" / "Tellur Server.desktop"), expectedEntry())
        << "shortcuts are rewritten";
    // A single entry means that neither a second version nor a working folder was left beside the
    // installed build.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "versions"), fs::directory_iterator()),
              1);
}

struct RefusedCase {
    const char* name;
    std::string root;           // relative to the test folder, or to the working folder
    std::string workingFolder;  // relative to the test folder; empty: an absolute root
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class SetupRefused : public Setup, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SetupRefused, NothingIsAskedCreatedOrStarted) {
    const auto& c = GetParam();
    fs::create_directories(dir() / "Riot Games" / "Live");
    // A relative root is passed on as it is. "Tellur Server" looks harmless by itself and is
    // refused only once it is resolved against the working folder, Riot Games/Live.
    root_ = c.workingFolder.empty() ? dir() / c.root : fs::path(c.root);
    const fs::path working = c.workingFolder.empty() ? fs::path() : dir() / c.workingFolder;
    // The 2 would choose Dev if the question came. The expected output has no prompt, so the
    // refusal comes before the question, and the line serves only to answer "Press Enter to
    // close."
    const auto result = runLauncher({}, "2\n", working);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              installingLine() +
                  "[Tellur Server] Error: Choose an install folder outside the Riot game folders.\n"
                  "Press Enter to close.\n");
    EXPECT_FALSE(fs::exists(c.workingFolder.empty() ? root_ : working / root_));
    EXPECT_TRUE(desktopEntriesBelow(home()).empty());
    EXPECT_FALSE(fs::exists(serverRecord()));
}

// The cases cover a folder further up the path, a name in different letter case and a root that
// gets its forbidden parent from the working folder. The first two folders do not exist, so the
// refusal goes by names in the path.
INSTANTIATE_TEST_SUITE_P(
    Folders, SetupRefused,
    ::testing::Values(RefusedCase{"BelowValorant", "Games/VALORANT/Tellur Server", ""},
                      RefusedCase{"InsideRiotGamesAnyCase", "riot GAMES/Tellur", ""},
                      RefusedCase{"RelativeRootBelowTheWorkingFolder", "Tellur Server",
                                  "Riot Games/Live"}));

TEST_F(Setup, ChannelWithoutABuildFailsAfterTheChannelLineAndCreatesNoShortcut) {
    const auto liveOnly = dir() / "live-only-store";
    // The live build made by SetUp() is published once more, into a store that never gets a dev
    // build.
    publish(liveOnly, dir() / ("build-" + std::string(kLiveVersion)), kLiveVersion, "live",
            {"--level", "1"});
    NginxServer liveOnlyServer(liveOnly);
    serverUrl_ = liveOnlyServer.url();

    // The first line answers the channel prompt, the second the request to press Enter after the
    // error.
    const auto result = runLauncher({}, "dev\n\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, installingLine() + kPrompt +
                                 "[Tellur Server] Channel: Dev\n"
                                 "[Tellur Server] Error: Dev has no published build.\n"
                                 "Press Enter to close.\n");
    // The choice is stored before the build is looked up, so it outlasts the failure, while the
    // version file and the launcher are never written.
    EXPECT_EQ(readFile(root_ / "channel.json"), R"({"channel":"dev"})");
    EXPECT_FALSE(fs::exists(root_ / "current.json"));
    EXPECT_FALSE(fs::exists(root_ / "TellurServer.exe"));
    EXPECT_TRUE(desktopEntriesBelow(home()).empty());
    EXPECT_FALSE(fs::exists(serverRecord()));
}

}  // namespace
}  // namespace tl::installer::testing
