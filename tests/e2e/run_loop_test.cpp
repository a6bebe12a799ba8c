// The real launcher supervising a stand-in server (tests/fixtures/standin/node.exe) that
// records how it was started and ends as each test scripts it.

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/current_version.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/scripted_http_server.h"
#include "support/server_builds.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The newline is part of the result, so expected outputs can be joined and compared with the
// launcher's whole output. Tests that use splitLines add "\n" back to an element before comparing
// it.
std::string line(const std::string& text) {
    return "[Tellur Server] " + text + "\n";
}
std::string runningLine(const std::string& version) {
    return line("Running " + version + ". Type quit to stop.");
}

// A port on 127.0.0.1 that refuses connections: bound, so that nobody else takes it, but
// never listening.
class RefusingPort {
  public:
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
    // getsockname reads it back. No listen follows, so a connection attempt is refused at once
    // instead of waiting for an answer.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname reads this as the size of the buffer and writes back the size it used, so it
        // must be set before the call.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port up, so the object has to outlive every launcher that was
    // given its url().
    ~RefusingPort() { ::close(fd_); }
    // A copy would own the same descriptor, and the second destructor would close a number that
    // may belong to something else by then.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class RunLoop : public TempDirTest {
  protected:
    // The folder is served before anything is published into it. Tests publish later, some while
    // the launcher is already running, and count on the server handing out what the folder holds
    // at that moment.
    void SetUp() override { server_.serveFolder(store()); }

    // A space in the root's name makes every command line the launcher builds quote it.
    fs::path root() const { return dir() / "install root"; }
    fs::path store() const { return dir() / "store"; }
    fs::path builds() const { return dir() / "builds"; }
    fs::path home() const { return dir() / "home"; }

    // Everything goes to the live channel. With BuildLauncher::newer the build carries a launcher
    // that differs from the installed one, so the running launcher has to replace and restart
    // itself to activate the build.
    void publishBuild(const std::string& version,
                      BuildLauncher launcher = BuildLauncher::installed) {
        publishServerBuild(store(), builds(), version, "live", launcher);
    }

    // relaunchRecord() relies on this order: a relaunched launcher is expected to receive these
    // options exactly as they stand here. The short interval lets the watcher check several times
    // within one test.
    std::vector<std::string> valueArguments(const std::string& url) const {
        return {"--root", root().string(), "--server", url, "--interval", "1"};
    }

    // What the launcher hands a relaunched launcher: its flag words, then the value options.
    std::string relaunchRecord(const std::vector<std::string>& flags,
                               const std::string& url) const {
        // Each argument stands in brackets of its own, program path first, as in
        // "[<root>/TellurServer.exe][--after-update][--root][<root>]...". An unquoted space in the
        // root's name would split one bracket into two and fail the comparison.
        std::string record = "[" + (root() / "TellurServer.exe").string() + "]";
        for (const auto& flag : flags)
            record += "[" + flag + "]";
        for (const auto& value : valueArguments(url))
            record += "[" + value + "]";
        return record;
    }

    // Starts the root's own launcher and blocks until it has ended, so a test that must act in the
    // meantime calls this from another thread.
    ChildResult launch(const std::vector<std::string>& flags = {},
                       std::optional<std::string> url = std::nullopt, ChildOptions options = {}) {
        // An empty environment means the caller prepared nothing, and the whole options object is
        // replaced, its input included. A test that sets input or variables must therefore start
        // from isolatedLauncherOptions() itself.
        if (options.environment.empty())
            options = isolatedLauncherOptions(home());
        auto arguments = valueArguments(url.value_or(server_.url()));
        // The flags come last here, while relaunchRecord() has them first. A relaunch record can
        // therefore not be mistaken for the arguments of this first start.
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        auto result = runChild(root() / "TellurServer.exe", arguments, options);
        result.output = withoutProgress(result.output);  // the install engine's own lines
        return result;
    }

    std::string updateFlag() const { return (root() / "update-pending").string(); }
    // canonical() resolves symbolic links, as the working folder a process reports has none left.
    // It throws for a missing folder, so this may be asked only while the version is installed.
    std::string versionFolder(const std::string& version) const {
        return fs::canonical(root() / "versions" / version).string();
    }

    // rfind with position 0 matches only at the start of the target. An empty result means that no
    // build content was downloaded, though index requests may still have been made.
    std::vector<std::string> blobRequests() const {
        std::vector<std::string> blobs;
        for (const auto& request : server_.requests()) {
            if (request.target.rfind("/blobs/", 0) == 0)
                blobs.push_back(request.target);
        }
        return blobs;
    }

    ScriptedHttpServer server_;
};

// Only the launcher is put into the root, so the build has to come through the store. This test
// uses nginx in place of the scripted server of the fixture.
TEST_F(RunLoop, FirstStartInstallsAndRunsThePublishedBuild) {
    NginxServer nginx(store());
    publishBuild("1.0");
    installTestLauncher(root());
    writeServerPlan(root(), {"exit 0"});

    const auto result = launch({}, nginx.url());

    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    // The output is compared whole: a first start announces just the running build, with no
    // "Installed" line, once launch() has taken the progress lines out.
    EXPECT_EQ(result.output, runningLine("1.0"));
    EXPECT_EQ(readCurrentVersion(root()), "1.0");
    ASSERT_EQ(serverRunCount(root()), 1);
    const auto run = serverRun(root(), 1);
    EXPECT_EQ(run.version, "1.0");
    EXPECT_EQ(run.cwd, versionFolder("1.0"));
    EXPECT_EQ(run.args, "[services/hosting/main.mjs][--gui]");
    EXPECT_EQ(run.state, (home() / "state").string());
    EXPECT_EQ(run.flag, updateFlag());
}

// serverArguments holds only what follows the two fixed arguments that every server start gets.
struct FlagCase {
    std::vector<std::string> flags;
    std::string serverArguments;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in test listings and failures. A case without flags prints nothing.
void PrintTo(const FlagCase& c, std::ostream* out) {
    for (const auto& flag : c.flags)
        *out << '[' << flag << ']';
}

class RunLoopFlags : public RunLoop, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(RunLoopFlags, GiveTheServerItsArguments) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    writeServerPlan(root(), {"exit 0"});

    const auto result = launch(GetParam().flags);

    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    ASSERT_EQ(serverRunCount(root()), 1);
    EXPECT_EQ(serverRun(root(), 1).args,
              "[services/hosting/main.mjs][--gui]" + GetParam().serverArguments);
}

// The server's order is fixed, whatever the order on the command line: "--start --no-browser"
// arrives as "[--no-browser][--start]". --after-update itself is not passed on; it turns into
// --no-browser, since an update should not open another browser window.
INSTANTIATE_TEST_SUITE_P(
    Flags, RunLoopFlags,
    ::testing::Values(FlagCase{{}, ""}, FlagCase{{"--no-browser"}, "[--no-browser]"},
                      FlagCase{{"--start"}, "[--start]"},
                      FlagCase{{"--after-update"}, "[--no-browser]"},
                      FlagCase{{"--after-update", "--start"}, "[--no-browser][--start]"},
                      FlagCase{{"--start", "--no-browser"}, "[--no-browser][--start]"}));

TEST_F(RunLoop, AnyOtherExitCodeEndsTheLauncherWithIt) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    struct Case {
        std::string plan;
        int exitCode;
    };
    // The interrupt reaches the launcher while the server runs; it must not end it.
    const std::vector<Case> cases{{"exit 0", 0}, {"exit 3", 3}, {"exit 1", 1}, {"interrupt 4", 4}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.plan);
        // The records of the previous case have to go, or the count below would be 2 in the second
        // case instead of 1.
        fs::remove_all(root() / "runs");
        writeServerPlan(root(), {testCase.plan});

        const auto result = launch();

        EXPECT_EQ(result.exitCode, testCase.exitCode) << result.errors;
        EXPECT_EQ(result.output, runningLine("1.0"));
        EXPECT_EQ(serverRunCount(root()), 1);
    }
}

TEST_F(RunLoop, RestartCodesWithoutAnUpdateRunTheSameBuildAgain) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    // Each line scripts one server run. 75 and 76 ask for a restart, and the final 0 is what ends
    // the loop, so three runs are expected.
    writeServerPlan(root(), {"exit 75", "exit 76", "exit 0"});

    const auto result = launch({"--start"});

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, runningLine("1.0") + runningLine("1.0") + runningLine("1.0"));
    ASSERT_EQ(serverRunCount(root()), 3);
    for (int run = 1; run <= 3; ++run) {
        EXPECT_EQ(serverRun(root(), run).version, "1.0");
        // Without an update the restart repeats the original arguments: --start stays, after
        // either code, and no --no-browser is added.
        EXPECT_EQ(serverRun(root(), run).args, "[services/hosting/main.mjs][--gui][--start]");
    }
    EXPECT_EQ(readCurrentVersion(root()), "1.0");
}

// relaunchFlags decides which of two paths the test expects. Empty means the running launcher
// activates the build itself; otherwise a new launcher is started with these flags and does the
// rest.
struct PendingCase {
    int exitCode;
    BuildLauncher launcher;
    std::vector<std::string> relaunchFlags;  // empty: no relaunch
    std::string secondRunArguments;
};

void PrintTo(const PendingCase& c, std::ostream* out) {
    *out << c.exitCode << (c.launcher == BuildLauncher::newer ? " with a new launcher" : "");
}

class RunLoopPendingUpdate : public RunLoop, public ::testing::WithParamInterface<PendingCase> {};

// The watcher prepares a build published while the server runs; the server sees the marker
// and asks for a restart.
TEST_P(RunLoopPendingUpdate, IsActivatedAtTheRestart) {
    const auto& param = GetParam();
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    // The first run waits for the update marker and then ends with the restart code under test;
    // the second ends the launcher with 0.
    writeServerPlan(root(), {"wait-marker " + std::to_string(param.exitCode), "exit 0"});

    // launch() blocks until the launcher ends, so it runs on its own thread while the test
    // publishes the next build.
    auto launcher = std::async(std::launch::async, [this] { return launch(); });
    // Publishing any earlier could let the start-up check find 1.1 and install it directly, and no
    // update would ever be pending.
    ASSERT_TRUE(waitForFile(root() / "runs" / "1" / "started"));
    publishBuild("1.1", param.launcher);
    const auto result = launcher.get();

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    std::string expected = runningLine("1.0") + line("Live build 1.1 found. Downloading.") +
                           line("Update 1.1 is ready. It installs when no players are connected.");
    // A launcher that stays in place reports the installation. One that is replaced only announces
    // the restart, and its successor goes straight on to the running line.
    if (param.relaunchFlags.empty())
        expected += line("Installed 1.1.");
    else
        expected += line("Restarting the updated Tellur Server.");
    expected += runningLine("1.1");
    EXPECT_EQ(result.output, expected);

    EXPECT_EQ(serverRun(root(), 1).marker, "1.1");
    ASSERT_EQ(serverRunCount(root()), 2);
    const auto second = serverRun(root(), 2);
    EXPECT_EQ(second.version, "1.1");
    EXPECT_EQ(second.cwd, versionFolder("1.1"));
    EXPECT_EQ(second.args, "[services/hosting/main.mjs][--gui]" + param.secondRunArguments);
    // Only the relaunch path replaces the executable. The root must then hold the bytes of the new
    // launcher, and the one moved aside as TellurServer.old.exe must be gone.
    if (!param.relaunchFlags.empty()) {
        EXPECT_EQ(second.launcher, relaunchRecord(param.relaunchFlags, server_.url()));
        EXPECT_EQ(readFile(root() / "TellurServer.exe"),
                  launcherBytes(BuildLauncher::newer, "1.1"));
        EXPECT_FALSE(fs::exists(root() / "TellurServer.old.exe"))
            << "the new launcher clears it away";
    }
    // Activation has three traces: the current version moves on, the marker disappears, so that
    // the second run sees no pending update, and the replaced build is pruned.
    EXPECT_EQ(readCurrentVersion(root()), "1.1");
    EXPECT_FALSE(fs::exists(root() / "update-pending"));
    EXPECT_FALSE(fs::exists(root() / "versions" / "1.0"));
}

// After an update 75 gives the server --no-browser, and 76 adds --start. With a new launcher the
// same wish travels as --after-update and --start, and the new launcher turns it into the same
// server arguments, so both halves of the table end alike.
INSTANTIATE_TEST_SUITE_P(
    Codes, RunLoopPendingUpdate,
    ::testing::Values(PendingCase{75, BuildLauncher::installed, {}, "[--no-browser]"},
                      PendingCase{76, BuildLauncher::installed, {}, "[--no-browser][--start]"},
                      PendingCase{75, BuildLauncher::newer, {"--after-update"}, "[--no-browser]"},
                      PendingCase{76,
                                  BuildLauncher::newer,
                                  {"--after-update", "--start"},
                                  "[--no-browser][--start]"}));

// A one-shot update of the same root while the server runs moves it on to a later build and
// prunes the one the watcher had prepared, but not the one the server runs from: the restart
// runs what the root now holds, and only then does the old build go.
// Whether `path` appeared before the launcher ended: the watcher's work may take long on a
// loaded machine, and the launcher ends at the latest when its stand-in server gives up.
bool appearsWhileRunning(const fs::path& path, const std::future<ChildResult>& launcher) {
    // The error_code overload makes a failed lookup count as "not there yet" instead of throwing
    // out of the loop.
    std::error_code error;
    while (!fs::exists(path, error)) {
        // The wait is both the pause between two looks and the test for the launcher's end. Once
        // it has ended, one last look follows, as the file may have appeared after the previous
        // one.
        if (launcher.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready)
            return fs::exists(path, error);
    }
    return true;
}

// Lets a stand-in waiting for `file` end when a test leaves early, instead of keeping the
// launcher, and the test waiting for it, until the stand-in gives up.
struct LetGoOnLeaving {
    fs::path file;
    // Opening the stream is enough to create the file, empty. If the test has already written it,
    // it is merely emptied, which matters to nobody because only its existence is waited for.
    ~LetGoOnLeaving() { std::ofstream{file}; }
};

TEST_F(RunLoop, ARootMovedOnWhileTheServerRanKeepsItsNewerBuild) {
    prepareInstalledRoot(root(), "1.0");
    writeFile(root() / "versions" / "1.0" / "version.json", R"({"version":"1.0"})");
    publishBuild("1.0");
    // The first run stays up until "go" appears in the root, then asks for a restart with 76. That
    // gives the test time to change the root underneath it.
    writeServerPlan(root(), {"wait-file go 76", "exit 0"});

    auto launcher = std::async(std::launch::async, [this] { return launch(); });
    // It must be declared after the future. Locals are destroyed in reverse order, so "go" is
    // written first, and only then does the future's destructor wait for the launcher to end.
    const LetGoOnLeaving letGo{root() / "go"};
    ASSERT_TRUE(waitForFile(root() / "runs" / "1" / "started"));
    publishBuild("1.1");
    // The message is evaluated only on failure. The launcher has ended by then, so get() returns
    // at once with its output.
    ASSERT_TRUE(appearsWhileRunning(root() / "update-pending", launcher)) << launcher.get().output;

    // Another store, so that the watcher keeps seeing 1.1, already prepared; its channel has
    // moved on as far as this one and one further.
    const auto otherStore = dir() / "other-store";
    for (const char* version : {"1.0", "1.1", "1.2"})
        publishServerBuild(otherStore, dir() / "other-builds", version, "live");
    ScriptedHttpServer other;
    other.serveFolder(otherStore);
    // The one-shot launcher lies outside the root and is pointed at it with --root, so two
    // launcher processes work on the same root while the server of the first is still running.
    const auto once = runChild(installTestLauncher(dir() / "download"),
                               {"--once", "--root", root().string(), "--server", other.url()},
                               isolatedLauncherOptions(home()));
    ASSERT_EQ(once.exitCode, 0) << once.output << once.errors;
    // This is the situation the test needs: the build that the marker announced no longer exists,
    // so a restart that trusted the marker would have nothing to run.
    ASSERT_FALSE(fs::exists(root() / "versions" / "1.1"));
    EXPECT_TRUE(fs::exists(root() / "versions" / "1.0" / "node.exe"))
        << "the running server's build was pruned from under it";
    writeFile(root() / "go", "");
    const auto result = launcher.get();

    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    // The restart takes 1.2 from the root, neither the vanished 1.1 nor the old 1.0. Now that no
    // server runs from 1.0, it is pruned as well.
    EXPECT_EQ(readCurrentVersion(root()), "1.2");
    ASSERT_EQ(serverRunCount(root()), 2);
    EXPECT_EQ(serverRun(root(), 2).version, "1.2");
    EXPECT_FALSE(fs::exists(root() / "versions" / "1.0"));
}

TEST_F(RunLoop, RefusedChecksWhileTheServerRunsAreReportedAndChangeNothing) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    // The start-up check gets the index; every check of the watcher is refused.
    server_.routeSequence("/channels.json", {Response::ok(readFile(store() / "channels.json")),
                                             Response::answer(403)});
    writeServerPlan(root(), {"wait-file stop-server 0"});

    auto launcher = std::async(std::launch::async, [this] { return launch(); });
    ASSERT_TRUE(waitForFile(root() / "runs" / "1" / "started"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Four requests are one answered at start-up and three refused ones. The deadline only keeps
    // the test from hanging; if it passes first, the check on the number of lines fails.
    while (server_.requestsFor("/channels.json").size() < 4 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    writeFile(root() / "stop-server", "");
    const auto result = launcher.get();

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    const auto lines = splitLines(result.output);
    ASSERT_GE(lines.size(), 4u) << result.output;
    EXPECT_EQ(lines[0] + "\n", runningLine("1.0"));
    // Every refusal is expected in the same words, with the address that was asked, so repeated
    // failures are neither merged nor silenced.
    for (std::size_t index = 1; index < lines.size(); ++index) {
        EXPECT_EQ(lines[index],
                  "[Tellur Server] Update check failed: Access denied by the Tellur "
                  "server. (" +
                      server_.url() + "channels.json)");
    }
    // One is taken off on each side: the running line among the lines, the successful start-up
    // check among the requests. Four lines and four requests, for example, compare 3 with 3.
    EXPECT_EQ(lines.size() - 1, server_.requestsFor("/channels.json").size() - 1)
        << "one line for each refused check";
    EXPECT_EQ(serverRunCount(root()), 1) << "the server kept running";
    EXPECT_EQ(readCurrentVersion(root()), "1.0");
}

TEST_F(RunLoop, ANewLauncherAtStartUpTakesOver) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.1", BuildLauncher::newer);
    // One line is enough, because the old launcher hands over before it starts a server. The only
    // run belongs to the new one.
    writeServerPlan(root(), {"exit 0"});

    // Flags stay behind: the new launcher gets --after-update and the value options only.
    const auto result = launch({"--start"});

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, line("Restarting the updated Tellur Server.") + runningLine("1.1"));
    ASSERT_EQ(serverRunCount(root()), 1);
    const auto run = serverRun(root(), 1);
    EXPECT_EQ(run.launcher, relaunchRecord({"--after-update"}, server_.url()));
    // --start was given to the old launcher and is missing here, while --no-browser comes from the
    // --after-update of the relaunch.
    EXPECT_EQ(run.args, "[services/hosting/main.mjs][--gui][--no-browser]");
    EXPECT_EQ(run.version, "1.1");
    EXPECT_EQ(readFile(root() / "TellurServer.exe"), launcherBytes(BuildLauncher::newer, "1.1"));
    EXPECT_FALSE(fs::exists(root() / "TellurServer.old.exe"));
    EXPECT_EQ(readCurrentVersion(root()), "1.1");
}

TEST_F(RunLoop, ThePublishedVersionAlreadyRunningInstallsNothing) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    writeServerPlan(root(), {"exit 0", "exit 0"});
    // The inode number reveals a file that was replaced by a newly written one, even when the
    // contents are equal, which a comparison of the text would miss.
    struct stat before {};
    ASSERT_EQ(::stat((root() / "current.json").c_str(), &before), 0);

    const auto result = launch();

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, runningLine("1.0"));
    EXPECT_TRUE(blobRequests().empty());
    struct stat after {};
    ASSERT_EQ(::stat((root() / "current.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "current.json must not be rewritten";

    // The launcher replacement is still looked at: a new launcher left from an earlier
    // update takes over even though the version is the same.
    writeFile(root() / "TellurServer.new.exe", launcherBytes(BuildLauncher::newer, "1.0"));
    // The file takes the place of TellurServer.exe and is then executed, so it needs the execute
    // permission that a plainly written file lacks.
    fs::permissions(root() / "TellurServer.new.exe", fs::perms(0755));
    const auto again = launch();
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, line("Restarting the updated Tellur Server.") + runningLine("1.0"));
    // The runs folder was not cleared between the two launches, so the server started by the
    // second one is run 2.
    EXPECT_EQ(serverRun(root(), 2).launcher, relaunchRecord({"--after-update"}, server_.url()));
}

// The start-up activates the published build also when it already runs: what earlier runs
// left beside it (an aborted staging folder, a build prepared and never announced) goes.
TEST_F(RunLoop, AStartUpWithThePublishedBuildClearsWhatEarlierRunsLeft) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    writeServerPlan(root(), {"exit 0"});
    writeFile(root() / "versions" / ".staging" / "node.exe", "half");
    writeFile(root() / "versions" / "1.1" / "version.json", R"({"version":"1.1"})");

    const auto result = launch();

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // The tidying is silent: neither the staging folder nor the removed 1.1 adds a line to the
    // output.
    EXPECT_EQ(result.output, runningLine("1.0"));
    EXPECT_FALSE(fs::exists(root() / "versions" / ".staging"));
    EXPECT_FALSE(fs::exists(root() / "versions" / "1.1"));
    EXPECT_EQ(serverRun(root(), 1).version, "1.0");
}

TEST_F(RunLoop, AnUnreachableServerFallsBackToTheInstalledBuild) {
    RefusingPort refusing;
    prepareInstalledRoot(root(), "1.0");
    // An exit code other than 0 shows that the launcher still passes on the server's own code
    // after a failed check.
    writeServerPlan(root(), {"exit 3"});

    const auto result = launch({}, refusing.url());

    EXPECT_EQ(result.exitCode, 3) << result.errors;
    const auto lines = splitLines(result.output);
    ASSERT_GE(lines.size(), 2u) << result.output;
    // Only the fixed beginning is compared, as the reason after it depends on how the connection
    // failed. The size check that follows makes sure that some reason is given.
    EXPECT_EQ(
        lines[0].rfind("[Tellur Server] Update check failed, starting the installed build: ", 0),
        0u)
        << lines[0];
    EXPECT_GT(
        lines[0].size(),
        std::string("[Tellur Server] Update check failed, starting the installed build: ").size());
    EXPECT_EQ(lines[1] + "\n", runningLine("1.0"));
    EXPECT_EQ(serverRunCount(root()), 1);
}

TEST_F(RunLoop, AnUnreachableServerWithoutAnInstalledBuildIsAnError) {
    RefusingPort refusing;
    installTestLauncher(root());
    auto options = isolatedLauncherOptions(home());
    // The newline answers "Press Enter to close." The options are prepared here because launch()
    // would otherwise replace them and lose the input.
    options.input = "\n";

    const auto result = launch({}, refusing.url(), options);

    EXPECT_EQ(result.exitCode, 1);
    const auto lines = splitLines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0].rfind("[Tellur Server] Error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Press Enter to close.");
    // With nothing installed there is no build to fall back to, so no server is started and the
    // root gets no current version.
    EXPECT_EQ(serverRunCount(root()), 0);
    EXPECT_FALSE(readCurrentVersion(root()));
}

TEST_F(RunLoop, AServerThatCannotStartEndsTheLauncherCleanly) {
    RefusingPort refusing;
    prepareInstalledRoot(root(), "1.0");
    // The root still names 1.0 as its current version, but the program to start is gone. As the
    // store cannot be reached either, the launcher has to go on with this build and fails only at
    // the start.
    fs::remove(root() / "versions" / "1.0" / "node.exe");
    auto options = isolatedLauncherOptions(home());
    options.input = "\n";

    const auto result = launch({}, refusing.url(), options);

    // Exit code 1 through the error handler, not an abort for a thread left running.
    EXPECT_EQ(result.exitCode, 1) << result.errors;
    const auto lines = splitLines(result.output);
    // The four lines are the failed update check, the running line, the error and the closing
    // prompt. The running line is printed before the start is attempted, so it appears even though
    // no server ever ran.
    ASSERT_EQ(lines.size(), 4u) << result.output;
    EXPECT_EQ(lines[1] + "\n", runningLine("1.0"));
    EXPECT_EQ(lines[2],
              "[Tellur Server] Error: Could not start node.exe: No such file or directory");
    EXPECT_EQ(lines[3], "Press Enter to close.");
}

TEST_F(RunLoop, TheStateFolderIsPresetOrTheLocalDataFolder) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    struct Case {
        const char* name;
        // A value of nullopt removes the variable and "" sets it empty. The two are different
        // states of the environment that must lead to the same folder.
        std::map<std::string, std::optional<std::string>> environment;
        std::string state;
    };
    const std::string data = (home() / "data").string();
    // A preset folder is passed on character for character, with its space, quotes and trailing
    // slash. Otherwise the path is built below XDG_DATA_HOME or, when that is unset, below
    // .local/share in the home folder.
    const std::vector<Case> cases{
        {"preset",
         {{"TELLUR_STATE", "/srv/tellur state/\"x\"/"}, {"XDG_DATA_HOME", data}},
         "/srv/tellur state/\"x\"/"},
        {"empty counts as unset",
         {{"TELLUR_STATE", ""}, {"XDG_DATA_HOME", data}},
         data + "/Tellur/Server"},
        {"unset",
         {{"TELLUR_STATE", std::nullopt}, {"XDG_DATA_HOME", data}},
         data + "/Tellur/Server"},
        {"no data folder set",
         {{"TELLUR_STATE", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
         home().string() + "/.local/share/Tellur/Server"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(root() / "runs");
        writeServerPlan(root(), {"exit 0"});
        auto options = isolatedLauncherOptions(home());
        // The variables are laid over the isolated environment, so whatever a case does not name
        // keeps its isolated value.
        for (const auto& [name, value] : testCase.environment)
            options.environment[name] = value;

        const auto result = launch({}, std::nullopt, options);

        EXPECT_EQ(result.exitCode, 0) << result.errors;
        ASSERT_EQ(serverRunCount(root()), 1);
        EXPECT_EQ(serverRun(root(), 1).state, testCase.state);
        EXPECT_EQ(serverRun(root(), 1).flag, updateFlag());
        EXPECT_FALSE(fs::exists(testCase.state)) << "the state folder is the server's to create";
    }
}

TEST_F(RunLoop, ARelativeRootStillGivesFullPaths) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    writeServerPlan(root(), {"exit 0"});
    auto options = isolatedLauncherOptions(home());
    options.workingFolder = dir();

    // launch() always passes an absolute root, so the launcher is started directly here. Only the
    // folder's name, "install root", is given, and it must be resolved against the working folder,
    // dir().
    const auto result =
        runChild(root() / "TellurServer.exe",
                 {"--root", root().filename().string(), "--server", server_.url()}, options);

    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    ASSERT_EQ(serverRunCount(root()), 1);
    // The server runs in the version folder, where a relative flag path would point to a different
    // place than the launcher means. Both have to arrive as full paths.
    EXPECT_EQ(serverRun(root(), 1).cwd, versionFolder("1.0"));
    EXPECT_EQ(serverRun(root(), 1).flag, updateFlag());
}

TEST_F(RunLoop, StartUpClearsTheOldLauncherAndAStaleMarker) {
    prepareInstalledRoot(root(), "1.0");
    publishBuild("1.0");
    writeFile(root() / "TellurServer.old.exe", "old");
    // No update to 0.9 is waiting. A marker left in place would make the server ask for a restart
    // that has nothing to install.
    writeFile(root() / "update-pending", "0.9");
    writeServerPlan(root(), {"exit 0"});

    const auto result = launch();

    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_FALSE(fs::exists(root() / "TellurServer.old.exe"));
    EXPECT_FALSE(fs::exists(root() / "update-pending"));
}

}  // namespace
}  // namespace tl::installer::testing
