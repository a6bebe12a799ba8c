/*
 * Runs replaceLauncher on real files and checks the names and contents it leaves. The switch is
 * two renames: the installed launcher becomes the previous one, then the new launcher takes its
 * place. The tests cover the possible starting states, a launcher that is running, a first rename
 * that fails, and a second one that fails and has to be undone. The last two kinds of test use
 * Linux means: /proc, and a mount namespace in a child process.
 */
#include "engine/replace_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

constexpr const char* kLauncher = "TellurServer.exe";
constexpr const char* kNew = "TellurServer.new.exe";
constexpr const char* kOld = "TellurServer.old.exe";

// The content of each of the three launcher files; nothing when it is absent.
struct Launchers {
    std::optional<std::string> launcher;
    std::optional<std::string> newLauncher;
    std::optional<std::string> oldLauncher;
};

class ReplaceLauncher : public testing::TempDirTest {
  protected:
    // Only writes and never deletes, so a caller that reuses the folder has to clear the three
    // names first.
    void place(const Launchers& files) {
        if (files.launcher)
            writeFile(dir() / kLauncher, *files.launcher);
        if (files.newLauncher)
            writeFile(dir() / kNew, *files.newLauncher);
        if (files.oldLauncher)
            writeFile(dir() / kOld, *files.oldLauncher);
    }

    // Keeps an absent file (nullopt) apart from an empty one (an empty string).
    std::optional<std::string> contentOf(const char* name) {
        if (!std::filesystem::exists(dir() / name))
            return std::nullopt;
        return readFile(dir() / name);
    }

    void expectFiles(const Launchers& expected) {
        EXPECT_EQ(contentOf(kLauncher), expected.launcher);
        EXPECT_EQ(contentOf(kNew), expected.newLauncher);
        EXPECT_EQ(contentOf(kOld), expected.oldLauncher);
    }
};

// One state of the folder before the call, the expected return value and the state after it.
struct StateCase {
    const char* name;
    Launchers before;
    bool replaced;
    Launchers after;
};

TEST_F(ReplaceLauncher, MovesTheNewLauncherInPlaceKeepingThePreviousOne) {
    // The previous launcher is touched only when a new one is waiting. In the interrupted case "A"
    // is already the previous launcher and nothing is installed: "N" moves in and "A" is removed,
    // so no previous launcher remains.
    const StateCase cases[] = {
        {"no new launcher: nothing touched",
         {"A", std::nullopt, "O"},
         false,
         {"A", std::nullopt, "O"}},
        {"first install",
         {std::nullopt, "N", std::nullopt},
         true,
         {"N", std::nullopt, std::nullopt}},
        {"update", {"A", "N", std::nullopt}, true, {"N", std::nullopt, "A"}},
        {"update replaces an older previous launcher",
         {"A", "N", "O"},
         true,
         {"N", std::nullopt, "A"}},
        {"the switch interrupted before the new one moved",
         {std::nullopt, "N", "A"},
         true,
         {"N", std::nullopt, std::nullopt}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        for (const char* name : {kLauncher, kNew, kOld})
            std::filesystem::remove(dir() / name);
        place(test.before);
        EXPECT_EQ(replaceLauncher(dir()), test.replaced);
        expectFiles(test.after);
    }
}

TEST_F(ReplaceLauncher, ARunningLauncherEndsUpAsThePreviousOne) {
    // A real program is needed here, as the child has to execute the file from the launcher's own
    // path.
    std::filesystem::copy_file("/bin/sleep", dir() / kLauncher);
    writeFile(dir() / kNew, "N");
    const std::string program = (dir() / kLauncher).string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the child runs the copied image, not the test binary any more.
    const auto image = "/proc/" + std::to_string(child) + "/exe";
    // Up to 500 waits of 10 ms, about 5 seconds in all, so a child that fails to start cannot hang
    // the test.
    for (int i = 0; i < 500 && std::filesystem::read_symlink(image) != dir() / kLauncher; ++i) {
        ::usleep(10'000);
    }

    const bool replaced = replaceLauncher(dir());
    // Read while the child still lives, because the link cannot be followed once the process is
    // gone. The kernel tracks the file and not its name, so after the rename the link shows the
    // previous launcher's path.
    const auto runningImage = std::filesystem::read_symlink(image);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(replaced);
    EXPECT_EQ(runningImage, dir() / kOld);
    EXPECT_EQ(contentOf(kLauncher), "N");
    EXPECT_FALSE(std::filesystem::exists(dir() / kNew));
}

TEST_F(ReplaceLauncher, APreviousLauncherThatCannotBeReplacedLeavesEverythingAsItWas) {
    // A folder in its place can be neither deleted (it is not empty) nor renamed over.
    writeFile(dir() / kOld / "still-running", "O");
    place({"A", "N", std::nullopt});
    // The two paths in the exception identify the first rename, launcher to previous launcher.
    // Nothing had moved by then, so there is nothing to undo.
    try {
        replaceLauncher(dir());
        FAIL() << "the launcher was replaced";
    } catch (const std::filesystem::filesystem_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("rename"), std::string::npos) << failure.what();
        EXPECT_EQ(failure.path1(), dir() / kLauncher);
        EXPECT_EQ(failure.path2(), dir() / kOld);
    }
    EXPECT_EQ(contentOf(kLauncher), "A");
    EXPECT_EQ(contentOf(kNew), "N");
    EXPECT_EQ(readFile(dir() / kOld / "still-running"), "O");
}

// Runs replaceLauncher in a child process whose own mount namespace has a file mounted on
// TellurServer.new.exe: the kernel refuses to rename a mount point, so only the second
// rename fails. Returns the child's report: "error <errno> <message>" or "result <bool>".
std::string replaceWithPinnedNewLauncher(const std::filesystem::path& root,
                                         const std::filesystem::path& mountSource) {
    // The child sends its report through this pipe, since its memory is not shared with the test.
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        ::close(channel[0]);
        // Does not return: _exit ends the child at once, so it cannot run on into the remaining
        // tests or flush output buffers copied from the parent.
        auto report = [&](const std::string& text) {
            (void)!::write(channel[1], text.data(), text.size());
            ::_exit(0);
        };
        // Root may create a mount namespace directly; another user first needs a user namespace,
        // created in the same call, to be allowed to mount.
        const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        if (::unshare(flags) != 0)
            report("skip unshare: " + std::to_string(errno));
        // Mounts are made private first, so the bind mount that follows does not spread to the
        // parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(mountSource.c_str(), (root / kNew).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            report("skip mount: " + std::to_string(errno));
        }
        try {
            report(std::string("result ") + (replaceLauncher(root) ? "true" : "false"));
        } catch (const std::system_error& failure) {
            report("error " + std::to_string(failure.code().value()) + " " + failure.what());
        }
    }
    ::close(channel[1]);
    // The parent has closed its own write end, so read returns 0 once the child exits. Otherwise
    // this loop would wait forever.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// The first rename succeeds and the second fails, so the installed launcher has to be moved back
// from the previous launcher's name.
TEST_F(ReplaceLauncher, AFailedSwitchPutsTheOldLauncherBack) {
    const auto root = dir() / "root";
    writeFile(dir() / "pinned", "N");
    writeFile(root / kLauncher, "A");
    writeFile(root / kNew, "N");

    const std::string report = replaceWithPinnedNewLauncher(root, dir() / "pinned");
    // Only reports that begin with "skip" excuse the test; "pipe failed" and "fork failed" go on
    // to fail the checks below.
    if (report.rfind("skip", 0) == 0)
        GTEST_SKIP() << "no mount namespace here: " << report;

    // The space after the number keeps a longer error number with the same first digits from
    // matching.
    EXPECT_EQ(report.rfind("error " + std::to_string(EBUSY) + " ", 0), 0u) << report;
    EXPECT_NE(report.find("rename"), std::string::npos) << report;
    // The mount existed only in the child's namespace, so these reads see the real files.
    EXPECT_EQ(readFile(root / kLauncher), "A");
    EXPECT_EQ(readFile(root / kNew), "N");
    EXPECT_FALSE(std::filesystem::exists(root / kOld));
}

}  // namespace
}  // namespace tl::installer
