// The Windows launcher under Wine, against a store that the real tellur-publish made and a
// real nginx serves on 127.0.0.1. The Windows test command runs these, handing over the
// Windows programs (TELLUR_WINDOWS_TEST_LAUNCHER, TELLUR_WINDOWS_STANDIN_SERVER), the wine
// program (TELLUR_WINE) and Wine's prefix and server in the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/server_builds.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;
using BuildFiles = std::map<std::string, std::string>;  // release path -> content

// What Windows programs under Wine call a file of this machine, as Windows writes it.
std::string windowsPath(const fs::path& path) {
    std::string text = "Z:" + path.lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::vector<std::string> blobRequests(const NginxServer& nginx) {
    std::vector<std::string> targets;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find("\"GET /blobs/");
        if (at != std::string::npos)
            targets.push_back(line.substr(at + 5, line.find(' ', at + 5) - at - 5));
    }
    return targets;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WindowsLauncher : public TempDirTest {
  protected:
    void SetUp() override {
        const auto launcher = environmentVariable("TELLUR_WINDOWS_TEST_LAUNCHER");
        const auto standin = environmentVariable("TELLUR_WINDOWS_STANDIN_SERVER");
        if (!launcher || !standin)
            GTEST_SKIP() << "the Windows test command runs these";
        launcherExe_ = *launcher;
        standinExe_ = *standin;
        wine_ = environmentVariable("TELLUR_WINE").value_or("/usr/bin/wine");
        fs::create_directories(store_);
        nginx_ = std::make_unique<NginxServer>(store_);
    }

    BuildFiles buildFiles(int generation) const {
        return {
            {"node.exe", readFile(standinExe_)},
            {"services/hosting/main.mjs",
             "export const generation = " + std::to_string(generation) + ";\n"},
            {"data/world.bin", mixedContent(300'000, generation)},  // published as .zst too
            {"data/empty.txt", ""},
        };
    }

    void publishBuild(const std::string& version, const BuildFiles& files,
                      const fs::path& launcher) {
        const auto folder = dir() / ("build-" + version);
        makeBuild(folder, files, launcher);
        publish(store_, folder, version, "live", {"--level", "3"});
    }

    // Runs a Windows program under Wine, from the test's own folder. With `errorsFile`, its
    // standard error goes there instead of through a pipe.
    ChildResult runWindows(const fs::path& program, std::vector<std::string> arguments,
                           const std::string& input = "", const fs::path& errorsFile = {}) {
        arguments.insert(arguments.begin(), windowsPath(program));
        arguments.insert(arguments.begin(), wine_.string());
        if (!errorsFile.empty())
            arguments.insert(arguments.begin(),
                             {"-c", "exec \"$@\" 2>\"$0\"", errorsFile.string()});
        ChildOptions options;
        options.input = input;
        options.workingFolder = dir();
        options.environment = {{"TELLUR_STATE", windowsPath(dir() / "state")}};
        options.timeout = std::chrono::seconds(120);
        auto result =
            runChild(errorsFile.empty() ? wine_ : fs::path("/bin/sh"),
                     {arguments.begin() + (errorsFile.empty() ? 1 : 0), arguments.end()}, options);
        if (!errorsFile.empty())
            result.errors = readFile(errorsFile);
        // A Windows console program ends its lines with CR LF.
        std::erase(result.output, '\r');
        return result;
    }

    ChildResult runOnce(const fs::path& launcher) {
        return runWindows(launcher,
                          {"--once", "--root", windowsPath(root_), "--server", nginx_->url()});
    }

    void expectInstalled(const std::string& version, const BuildFiles& files) {
        EXPECT_EQ(readFile(root_ / "current.json"), "{\"version\":\"" + version + "\"}");
        EXPECT_EQ(entriesOf(root_ / "versions"), std::vector<std::string>{version});
        for (const auto& [path, content] : files) {
            EXPECT_TRUE(readFile(root_ / "versions" / version / path) == content) << path;
        }
        EXPECT_FALSE(fs::exists(root_ / "TellurServer.new.exe"));
    }

    fs::path launcherExe_, standinExe_, wine_;
    fs::path store_ = dir() / "store";
    // A root whose name has a space and letters beyond ASCII, as a user's may.
    fs::path root_ = dir() / "Tellur r\xc3\xb6\xc3\xb6t";
    std::unique_ptr<NginxServer> nginx_;
};

TEST_F(WindowsLauncher, OnceInstallsTheBuildByteForByteAndASecondRunDownloadsNothing) {
    const auto files = buildFiles(1);
    publishBuild("1.0.0", files, launcherExe_);
    const auto download = dir() / "download" / "TellurServer.exe";
    fs::create_directories(download.parent_path());
    fs::copy_file(launcherExe_, download);

    const auto first = runOnce(download);
    ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
    EXPECT_NE(first.output.find("[Tellur Server] Installed 1.0.0.\n"), std::string::npos)
        << first.output;
    expectInstalled("1.0.0", files);
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == readFile(launcherExe_));
    EXPECT_EQ(readFile(root_ / "channel.json"), "{\"channel\":\"live\"}");
    const auto requested = blobRequests(*nginx_).size();
    EXPECT_GT(requested, 0u);

    const auto second = runOnce(root_ / "TellurServer.exe");
    ASSERT_EQ(second.exitCode, 0) << second.output << second.errors;
    EXPECT_NE(second.output.find("[Tellur Server] Installed 1.0.0.\n"), std::string::npos)
        << second.output;
    EXPECT_EQ(blobRequests(*nginx_).size(), requested) << "the second run downloaded again";
    expectInstalled("1.0.0", files);
}

TEST_F(WindowsLauncher, ASelfUpdateReplacesTheRunningLauncher) {
    publishBuild("1.0.0", buildFiles(1), launcherExe_);
    fs::create_directories(root_);
    fs::copy_file(launcherExe_, root_ / "TellurServer.exe");
    ASSERT_EQ(runOnce(root_ / "TellurServer.exe").exitCode, 0);

    // Bytes after the image change the file, not the program: a launcher of its own.
    const auto newer = dir() / "newer" / "TellurServer.exe";
    fs::create_directories(newer.parent_path());
    const std::string newerBytes = readFile(launcherExe_) + std::string("\0newer launcher", 15);
    writeFile(newer, newerBytes);
    const auto files = buildFiles(2);
    publishBuild("1.1.0", files, newer);

    const auto update = runOnce(root_ / "TellurServer.exe");
    ASSERT_EQ(update.exitCode, 0) << update.output << update.errors;
    EXPECT_NE(update.output.find("[Tellur Server] Installed 1.1.0.\n"), std::string::npos)
        << update.output;
    expectInstalled("1.1.0", files);
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == newerBytes);
    EXPECT_TRUE(readFile(root_ / "TellurServer.old.exe") == readFile(launcherExe_));

    // The new launcher runs.
    const auto again = runOnce(root_ / "TellurServer.exe");
    EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
}

TEST_F(WindowsLauncher, TheRunLoopRunsTheServerAndEndsWithItsExitCode) {
    publishBuild("1.0.0", buildFiles(1), launcherExe_);
    ASSERT_EQ(runOnce(launcherExe_).exitCode, 0);
    // The restart codes, with no update pending, run the same build again the same way.
    writeFile(root_ / "server-plan", "exit 75\nexit 76\nexit 7\n");

    const auto run = runWindows(root_ / "TellurServer.exe", {"--server", nginx_->url()});
    EXPECT_EQ(run.exitCode, 7) << run.output << run.errors;
    const std::string running = "[Tellur Server] Running 1.0.0. Type quit to stop.\n";
    std::size_t runningLines = 0;
    for (auto at = run.output.find(running); at != std::string::npos;
         at = run.output.find(running, at + 1))
        ++runningLines;
    EXPECT_EQ(runningLines, 3u) << run.output;
    for (const char* number : {"1", "2", "3"}) {
        SCOPED_TRACE(number);
        const auto record = root_ / "runs" / number;
        EXPECT_EQ(readFile(record / "args"), "[services\\hosting\\main.mjs][--gui]");
        EXPECT_EQ(readFile(record / "cwd"), windowsPath(root_ / "versions" / "1.0.0"));
        EXPECT_EQ(readFile(record / "state"), windowsPath(dir() / "state"));
        EXPECT_EQ(readFile(record / "flag"), windowsPath(root_ / "update-pending"));
    }
    EXPECT_FALSE(fs::exists(root_ / "runs" / "4"));
}

// A root whose Windows path has `length` characters, in folders of at most 200.
fs::path rootOfLength(const fs::path& base, std::size_t length) {
    fs::path root = base;
    while (windowsPath(root).size() < length) {
        const std::size_t missing = length - windowsPath(root).size() - 1;
        root /= std::string(std::min<std::size_t>(missing == 0 ? 1 : missing, 200), 'r');
    }
    return root;
}

// The launcher declares itself long-path aware: its file work goes past the 260 characters
// of old. Wine's file functions take any length; its CreateProcessW takes a program path of
// at most 259 characters ("File not found" beyond), so the server is started here from the
// longest root whose node.exe Wine can start. Real Windows must confirm a longer one.
TEST_F(WindowsLauncher, ALongRootInstallsAndRunsUpToWhatWineStarts) {
    const auto files = buildFiles(1);
    publishBuild("1.0.0", files, launcherExe_);
    root_ = rootOfLength(dir() / "long", 1000);
    const auto once = runOnce(launcherExe_);
    ASSERT_EQ(once.exitCode, 0) << once.output << once.errors;
    expectInstalled("1.0.0", files);

    const std::size_t serverPath = std::string("\\versions\\1.0.0\\node.exe").size();
    root_ = rootOfLength(dir() / "longest", 259 - serverPath);
    ASSERT_EQ(runOnce(launcherExe_).exitCode, 0);
    ASSERT_EQ(windowsPath(root_ / "versions" / "1.0.0" / "node.exe").size(), 259u);
    writeFile(root_ / "server-plan", "exit 7\n");
    const auto run = runWindows(root_ / "TellurServer.exe", {"--server", nginx_->url()});
    EXPECT_EQ(run.exitCode, 7) << run.output << run.errors;
    EXPECT_TRUE(fs::exists(root_ / "runs" / "1" / "args"));
}

// The shell links that setup wrote into the Wine prefix's profile folders (Desktop, Start
// menu), which the Windows test command made real folders inside the build folder.
std::vector<fs::path> shellLinksInThePrefix() {
    std::vector<fs::path> found;
    const auto prefix = environmentVariable("WINEPREFIX");
    if (!prefix)
        return found;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(fs::path(*prefix) / "drive_c" / "users", error),
         end;
         !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() == "Tellur Server.lnk")
            found.push_back(entry->path());
    }
    return found;
}

// First-run setup as a user meets it: the channel prompt answered with Enter, the folder
// check, the install and the two shortcuts. The hand-over to the installed launcher, which
// asks the built-in release server, has a test of its own below with a launcher built for a
// loopback one.
TEST_F(WindowsLauncher, FirstRunSetupAsksTheChannelInstallsAndWritesTheShortcuts) {
    for (const auto& link : shellLinksInThePrefix())
        fs::remove(link);
    const auto files = buildFiles(1);
    publishBuild("1.0.0", files, launcherExe_);
    const auto download = dir() / "download" / "TellurServer.exe";
    fs::create_directories(download.parent_path());
    fs::copy_file(launcherExe_, download);

    const auto setup = runWindows(
        download, {"--root", windowsPath(root_), "--server", nginx_->url(), "--no-launch"}, "\n");
    ASSERT_EQ(setup.exitCode, 0) << setup.output << setup.errors;
    EXPECT_NE(setup.output.find("Server channel: 1 Live, 2 Dev (Enter for Live): [Tellur Server] "
                                "Channel: Live\n"),
              std::string::npos)
        << setup.output;
    EXPECT_NE(setup.output.find("[Tellur Server] Installed 1.0.0.\n"), std::string::npos)
        << setup.output;
    expectInstalled("1.0.0", files);
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == readFile(launcherExe_));
    const auto links = shellLinksInThePrefix();
    EXPECT_EQ(links.size(), 2u) << "a shortcut on the desktop and one in the Start menu";
    for (const auto& link : links) {
        EXPECT_GT(fs::file_size(link), 0u) << link;
        fs::remove(link);
    }
}

// The processes of this test's Wine prefix whose command line names `path` (Wine shows a
// Windows process's own command line there), as "pid: command line".
std::vector<std::string> windowsProcessesNaming(const fs::path& path) {
    std::vector<std::string> found;
    const auto prefix = environmentVariable("WINEPREFIX");
    const std::string named = windowsPath(path);
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        // The environment only of those that match: a busy machine has many processes.
        std::string commandLine, environment;
        try {
            commandLine = readFile(entry->path() / "cmdline");
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            if (commandLine.find(named) == std::string::npos)
                continue;
            environment = '\0' + readFile(entry->path() / "environ");
        } catch (const std::exception&) {
            continue;  // not a process, or one that has just ended
        }
        if (prefix &&
            environment.find('\0' + ("WINEPREFIX=" + *prefix) + '\0') != std::string::npos)
            found.push_back(entry->path().filename().string() + ": " + commandLine);
    }
    return found;
}

// Waits, with a bound of a minute, until no process of the prefix names `path`.
std::vector<std::string> waitUntilNoWindowsProcessNames(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto left = windowsProcessesNaming(path);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = windowsProcessesNaming(path);
    }
    return left;
}

std::size_t channelIndexRequests(const NginxServer& nginx) {
    std::size_t count = 0;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);)
        count += line.find("\"GET /channels.json ") != std::string::npos ? 1 : 0;
    return count;
}

// Setup as a user starts it, with no --server and no --no-launch: it installs, starts the
// installed launcher in a console of its own and ends. That launcher, the copy in the root,
// asks its built-in release server, runs the server and ends with it. The launcher here is
// built with a loopback release server on a fixed port, which the Windows test command's
// network namespace keeps for this test alone.
TEST_F(WindowsLauncher, FirstRunSetupHandsOverToTheInstalledLauncher) {
    const auto launcher = environmentVariable("TELLUR_WINDOWS_LOOPBACK_LAUNCHER");
    const auto port = environmentVariable("TELLUR_WINDOWS_LOOPBACK_PORT");
    ASSERT_TRUE(launcher && port) << "the Windows test command names the loopback launcher";
    nginx_ = std::make_unique<NginxServer>(
        store_, NginxFixedPort{static_cast<std::uint16_t>(std::stoi(*port))});
    const auto files = buildFiles(1);
    publishBuild("1.0.0", files, *launcher);
    const auto download = dir() / "download" / "TellurServer.exe";
    fs::create_directories(download.parent_path());
    fs::copy_file(*launcher, download);
    // The server keeps running until the test lets it end.
    fs::create_directories(root_);
    writeFile(root_ / "server-plan", "wait-file server-may-end 7\n");

    // Wine gives a program in a new console the Unix standard error of the one that started
    // it, whatever the Windows handles say; only standard output shows what Windows hands on.
    const auto setup = runWindows(download, {"--root", windowsPath(root_), "--no-shortcuts"}, "\n",
                                  dir() / "setup-errors");
    ASSERT_EQ(setup.exitCode, 0) << setup.output << setup.errors;
    EXPECT_NE(setup.output.find("[Tellur Server] Installed 1.0.0.\n"), std::string::npos)
        << setup.output;
    expectInstalled("1.0.0", files);

    // Setup has ended and left nothing of its own; the installed launcher runs the server.
    ASSERT_TRUE(waitForFile(root_ / "runs" / "1" / "started"));
    EXPECT_FALSE(fs::exists(root_ / "runs" / "1" / "ended")) << "setup waited for the server";
    EXPECT_EQ(windowsProcessesNaming(download), std::vector<std::string>{});
    const auto record = root_ / "runs" / "1";
    EXPECT_EQ(readFile(record / "launcher"), windowsPath(root_ / "TellurServer.exe"));
    EXPECT_EQ(readFile(record / "args"), "[services\\hosting\\main.mjs][--gui]");
    EXPECT_EQ(readFile(record / "cwd"), windowsPath(root_ / "versions" / "1.0.0"));
    EXPECT_EQ(readFile(record / "state"), windowsPath(dir() / "state"));
    // Its start-up check asked the built-in server too: once for setup, once for it.
    EXPECT_EQ(channelIndexRequests(*nginx_), 2u);

    // The server ends with 7, and the launcher with it: nothing of the test is left.
    writeFile(root_ / "server-may-end", "");
    ASSERT_TRUE(waitForFile(record / "ended"));
    EXPECT_EQ(readFile(record / "ended"), "7");
    EXPECT_EQ(waitUntilNoWindowsProcessNames(root_ / "TellurServer.exe"),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root_ / "runs" / "2"));
}

// A root that is a link into a game folder is refused before anything is written, as Windows
// refuses a junction there: Wine shows this machine's links as reparse points.
TEST_F(WindowsLauncher, FirstRunSetupRefusesALinkIntoAGameFolder) {
    publishBuild("1.0.0", buildFiles(1), launcherExe_);
    fs::create_directories(dir() / "games" / "Riot Games" / "Live");
    fs::create_directory_symlink(dir() / "games" / "Riot Games" / "Live", dir() / "innocent");

    const auto setup =
        runWindows(launcherExe_, {"--root", windowsPath(dir() / "innocent" / "Tellur Server"),
                                  "--server", nginx_->url(), "--channel", "live", "--no-launch"});
    EXPECT_EQ(setup.exitCode, 1) << setup.output << setup.errors;
    EXPECT_NE(setup.output.find(
                  "[Tellur Server] Error: Choose an install folder outside the Riot game folders."),
              std::string::npos)
        << setup.output;
    EXPECT_FALSE(fs::exists(dir() / "games" / "Riot Games" / "Live" / "Tellur Server"));
}

}  // namespace
}  // namespace tl::installer::testing
