// The run loop in a terminal, as a user starts it: the launcher is the terminal's foreground
// process, and the server reads what is typed there.

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/launcher_process.h"
#include "support/scripted_http_server.h"
#include "support/server_builds.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// A launcher started on a terminal of its own, whose output is drained while it runs.
class TerminalLauncher {
  public:
    TerminalLauncher(const fs::path& launcher, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
        // The strings must outlive argv, which only points into them. Nothing is added to storage
        // once the pointers are taken, as growth could move the strings.
        std::vector<std::string> storage{launcher.string()};
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The child gets a new session with the terminal as its controlling terminal and as stdin,
        // stdout and stderr; the parent keeps the other end in terminal_.
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // A name without a value is skipped, so the child keeps whatever it inherited under
            // that name.
            for (const auto& [name, value] : options.environment) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
            }
            // _exit leaves the test process's exit handlers and copied stdio buffers alone. wait()
            // then reports 126 for a failed chdir and 127 for a failed exec.
            if (::chdir(options.workingFolder.c_str()) != 0)
                _exit(126);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        // Without a constant reader, a full terminal buffer would block the launcher in its
        // writes. The loop ends on 0 or on an error, which is how Linux reports that the other
        // side is closed.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(terminal_, buffer, sizeof buffer)) > 0;)
                output_.append(buffer, n);
        });
    }

    // The descriptor is closed last because the reader still uses it until joined.
    ~TerminalLauncher() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        ::close(terminal_);
    }

    pid_t pid() const { return pid_; }
    void type(const std::string& text) {
        ASSERT_EQ(::write(terminal_, text.data(), text.size()), ssize_t(text.size()));
    }

    // The exit code, or -1 when the launcher has not ended within a minute.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            // ended_ stays false here, so the destructor still kills and reaps the process.
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ended_ = true;
        reader_.join();  // the terminal reports its end once nothing holds it any more
        // A death by signal follows the shell's convention: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The reader appends without a lock, so the text is settled only after wait() has joined it.
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    // Set once wait() has reaped the process, after which its pid may belong to another one and
    // must not be signalled.
    bool ended_ = false;
    std::thread reader_;
    std::string output_;
};

class RunLoopInATerminal : public TempDirTest {
  protected:
    fs::path root() const { return dir() / "root"; }
    ScriptedHttpServer server_;
};

TEST_F(RunLoopInATerminal, TheUpdatedLauncherKeepsTheTerminalAndItsInput) {
    server_.serveFolder(dir() / "store");
    prepareInstalledRoot(root(), "1.0");
    publishServerBuild(dir() / "store", dir() / "builds", "1.1", "live", BuildLauncher::newer);
    writeServerPlan(root(), {"read-line 0"});

    TerminalLauncher launcher(root() / "TellurServer.exe",
                              {"--server", server_.url(), "--interval", "600"},
                              isolatedLauncherOptions(dir() / "home"));
    ASSERT_TRUE(waitForFile(root() / "runs" / "1" / "started"));
    // The newline completes the line: a terminal in its default mode hands input over by whole
    // lines.
    launcher.type("typed on the terminal\n");
    ASSERT_EQ(launcher.wait(), 0) << launcher.output();

    const auto run = serverRun(root(), 1);
    EXPECT_EQ(run.version, "1.1");
    EXPECT_NE(run.launcher.find("[--after-update]"), std::string::npos) << run.launcher;
    EXPECT_EQ(readFile(root() / "runs" / "1" / "launcher-pid"), std::to_string(launcher.pid()))
        << "the new launcher took this very process over";
    EXPECT_EQ(readFile(root() / "runs" / "1" / "input"), "typed on the terminal");
    EXPECT_NE(launcher.output().find("Restarting the updated Tellur Server."), std::string::npos);
}

}  // namespace
}  // namespace tl::installer::testing
