// Power cuts of a real update on a real file system: the install root lies on ext4 in an
// image behind a loop device, and a cut is a copy of the image at that moment. What the
// file system still held in memory is not in the copy, just as a cut loses it. Before each
// copy the launcher is stopped and the journal is committed (a flush of an unrelated file),
// the worst moment for a file whose name is on disk and whose content is not: the journal's
// timer commits names within seconds, while unflushed content waits half a minute.
//
// The same trials run for the native launcher and, from the Windows test command, for the
// Windows launcher under Wine (TELLUR_WINDOWS_TEST_LAUNCHER, TELLUR_WINE). Mounting needs
// root and a loop device; without them the test is skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"
#include "support/update_cut_checks.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Where in the update the cut comes.
enum class CutPoint { versionFolderNamed, currentSwitched, afterTheEnd };

const char* nameOf(CutPoint point) {
    switch (point) {
        case CutPoint::versionFolderNamed:
            return "after versions/1.0.1 got its name";
        case CutPoint::currentSwitched:
            return "after current.json named 1.0.1";
        case CutPoint::afterTheEnd:
            return "after the launcher ended";
    }
    return "?";
}

std::string windowsPath(const fs::path& path) {
    std::string text = "Z:" + path.lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

bool run(const std::string& program, const std::vector<std::string>& arguments) {
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    return runChild(program, arguments, options).exitCode == 0;
}

// Waits for a name to arrive in a folder by a rename.
class RenameWatch {
  public:
    RenameWatch(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_CLOEXEC);
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~RenameWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RenameWatch(const RenameWatch&) = delete;
    RenameWatch& operator=(const RenameWatch&) = delete;

    // False when the folder cannot be watched, or when `stillRunning` says no before the
    // name arrives.
    template <typename StillRunning>
    bool wait(StillRunning stillRunning) {
        alignas(inotify_event) char buffer[4096];
        while (fd_ >= 0) {
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 200);
            if (polled == 0 && !stillRunning())
                return false;
            if (polled <= 0)
                continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

  private:
    std::string name_;
    int fd_ = -1;
};

// A launcher run that the test can stop and resume while it works; its output goes to a file.
class RunningLauncher {
  public:
    RunningLauncher(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment, const fs::path& output) {
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv;
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    bool running() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void stop() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
};

class DiskPowerCut : public TempDirTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a loop device needs root";
        fs::create_directories(mountPoint_);
        const auto image = dir() / "probe.img";
        makeImage(image);
        if (!mount(image))
            GTEST_SKIP() << "no loop device can be mounted here";
        unmount();
        fs::create_directories(store_);
        nginx_.emplace(store_);
    }

    void TearDown() override {
        if (mounted_)
            unmount();
        TempDirTest::TearDown();
    }

    void makeImage(const fs::path& image) {
        { std::ofstream(image).close(); }
        // Room for two Windows launchers with their debugging information, sparse.
        fs::resize_file(image, 256 << 20);
        ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}));
    }

    // noauto_da_alloc: ext4 otherwise writes a file renamed over another out early by
    // itself, a help that NTFS does not give and the launcher must not count on.
    bool mount(const fs::path& image) {
        mounted_ = run("/usr/bin/mount",
                       {"-o", "loop,noauto_da_alloc", image.string(), mountPoint_.string()});
        return mounted_;
    }

    void unmount() {
        if (!run("/usr/bin/umount", {mountPoint_.string()}))
            run("/usr/bin/umount", {"-l", mountPoint_.string()});
        mounted_ = false;
    }

    // Commits the journal as its timer would, without writing out anything not flushed.
    void commitJournal() {
        const auto probe = mountPoint_ / "journal-probe";
        writeFile(probe, std::to_string(++commits_));
        const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
    }

    // The launcher and the words that start it, for the native and the Windows launcher.
    struct Launcher {
        std::string program;
        std::vector<std::string> before;  // the launcher itself under Wine
        std::map<std::string, std::string> environment;
        bool windows = false;
    };

    std::string pathFor(const Launcher& launcher, const fs::path& path) const {
        return launcher.windows ? windowsPath(path) : path.string();
    }

    std::vector<std::string> onceArguments(const Launcher& launcher, const fs::path& exe) const {
        std::vector<std::string> words = launcher.before;
        if (launcher.windows)
            words.push_back(windowsPath(exe));
        words.insert(words.end(),
                     {"--once", "--root", pathFor(launcher, root()), "--server", nginx_->url()});
        return words;
    }

    ChildResult runOnce(const Launcher& launcher, const fs::path& exe) {
        ChildOptions options;
        options.workingFolder = dir();
        options.timeout = std::chrono::seconds(120);
        for (const auto& [name, value] : launcher.environment)
            options.environment[name] = value;
        const auto program = launcher.windows ? fs::path(launcher.program) : exe;
        auto result = runChild(program, onceArguments(launcher, exe), options);
        std::erase(result.output, '\r');
        return result;
    }

    fs::path root() const { return mountPoint_ / "Tellur root"; }

    BuildFiles firstBuild(const std::string& server) const {
        BuildFiles files{
            {"node.exe", server},
            {"services/hosting/main.mjs", "export const version = 1;\n"},
            {"data/world.bin", mixedContent(300'000)},
            {"data/maps.txt", std::string(80'000, 'm')},
        };
        // Many unchanged files: each is copied from the active build.
        for (int i = 0; i < 40; ++i)
            files["data/kept/" + std::to_string(i) + ".txt"] = mixedContent(3'000, 100 + i);
        return files;
    }

    BuildFiles secondBuild(const std::string& server) const {
        auto files = firstBuild(server);
        files["services/hosting/main.mjs"] = "export const version = 2;\n";
        files["data/maps.txt"] = std::string(90'000, 'n');   // compressible: the .zst route
        files["data/noise.bin"] = mixedContent(120'000, 7);  // new: the raw route
        return files;
    }

    void publishBuild(const std::string& version, const BuildFiles& files,
                      const std::string& launcherBytes) {
        const auto folder = dir() / ("build-" + version);
        makeBuild(folder, files, {});
        writeFile(folder / "TellurServer.exe", launcherBytes);
        fs::permissions(folder / "TellurServer.exe", fs::perms(0755));
        publish(store_, folder, version, "live", {"--level", "3"});
    }

    // Installs 1.0.0, publishes 1.0.1 with a new launcher, and cuts an update of the same
    // root at each point; after each cut, the next run must finish the update.
    void cutEveryPoint(const Launcher& launcher, const std::string& launcherBytes,
                       const std::string& server) {
        const std::string newerBytes = launcherBytes + std::string("\0newer launcher", 15);
        const CutUpdate cutUpdate{
            {{"1.0.0", firstBuild(server)}, {"1.0.1", secondBuild(server)}},
            {launcherBytes, newerBytes},
            launcher.windows ? LauncherMode::anyMode : LauncherMode::executable};
        const auto& builds = cutUpdate.builds;
        publishBuild("1.0.0", builds.at("1.0.0"), launcherBytes);

        const auto baseline = dir() / "baseline.img";
        makeImage(baseline);
        ASSERT_TRUE(mount(baseline));
        fs::create_directories(root());
        const auto installed = root() / "TellurServer.exe";
        writeFile(installed, launcherBytes);
        fs::permissions(installed, fs::perms(0755));
        const auto first = runOnce(launcher, installed);
        ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
        unmount();  // everything of 1.0.0 on the image
        publishBuild("1.0.1", builds.at("1.0.1"), newerBytes);

        int trial = 0;
        for (const CutPoint point :
             {CutPoint::versionFolderNamed, CutPoint::currentSwitched, CutPoint::afterTheEnd}) {
            SCOPED_TRACE(nameOf(point));
            const auto running = dir() / ("trial-" + std::to_string(++trial) + ".img");
            const auto cut = dir() / ("cut-" + std::to_string(trial) + ".img");
            fs::copy_file(baseline, running);
            ASSERT_TRUE(mount(running));

            std::optional<RenameWatch> watch;
            if (point == CutPoint::versionFolderNamed)
                watch.emplace(root() / "versions", "1.0.1");
            if (point == CutPoint::currentSwitched)
                watch.emplace(root(), "current.json");
            const auto arguments = onceArguments(launcher, installed);
            RunningLauncher update(launcher.windows ? launcher.program : installed.string(),
                                   arguments, launcher.environment, dir() / "update.log");
            if (watch) {
                ASSERT_TRUE(watch->wait([&] { return update.running(); }))
                    << "the update ended first: " << readFile(dir() / "update.log");
                update.stop();
            }
            if (point == CutPoint::afterTheEnd) {
                EXPECT_EQ(update.wait(), 0) << readFile(dir() / "update.log");
            }
            commitJournal();
            fs::copy_file(running, cut);
            if (watch) {
                update.resume();
                EXPECT_EQ(update.wait(), 0) << readFile(dir() / "update.log");
            }
            unmount();

            ASSERT_TRUE(mount(cut));
            for (const auto& problem : problemsAfterCut(root(), cutUpdate))
                ADD_FAILURE() << "after the cut: " << problem;
            const auto next = runOnce(launcher, installed);
            EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
            for (const auto& problem : problemsAfterNextRun(root(), cutUpdate, "1.0.1", newerBytes))
                ADD_FAILURE() << "after the next run: " << problem;
            unmount();
            fs::remove(running);
            fs::remove(cut);
        }
    }

    fs::path mountPoint_ = dir() / "disk";
    fs::path store_ = dir() / "store";
    std::optional<NginxServer> nginx_;
    bool mounted_ = false;
    int commits_ = 0;
};

TEST_F(DiskPowerCut, NativeLauncher) {
    const auto home = dir() / "home";
    Launcher launcher;
    for (const auto& [name, value] : isolatedLauncherOptions(home).environment)
        launcher.environment[name] = *value;
    cutEveryPoint(launcher, readFile(TELLUR_TEST_LAUNCHER), "#!/bin/sh\necho node\n");
}

TEST_F(DiskPowerCut, WindowsLauncher) {
    const auto exe = environmentVariable("TELLUR_WINDOWS_TEST_LAUNCHER");
    const auto standin = environmentVariable("TELLUR_WINDOWS_STANDIN_SERVER");
    if (!exe || !standin)
        GTEST_SKIP() << "the Windows test command runs this";
    Launcher launcher;
    launcher.program = environmentVariable("TELLUR_WINE").value_or("/usr/bin/wine");
    launcher.windows = true;
    launcher.environment = {{"TELLUR_STATE", windowsPath(dir() / "state")}};
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH"}) {
        if (const auto value = environmentVariable(name))
            launcher.environment[name] = *value;
    }
    cutEveryPoint(launcher, readFile(*exe), readFile(*standin));
}

}  // namespace
}  // namespace tl::installer::testing
