/*
 * Runs a server program through fork and execv, and ends it with signals. `pid_` is the state the
 * methods share: the constructor sets it to the child's pid, and whichever method reaps the child
 * sets it back to -1, after which stop and killGroup do nothing and endsWithin returns true.
 */
#include "support/server_process.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tl::installer::testing {

ServerProcess::ServerProcess(const std::vector<std::string>& command,
                             const std::filesystem::path& log, int input) {
    // execv takes writable char pointers, so the words are copied; argv points into that copy,
    // which must stay unchanged until the exec.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (input >= 0)
            ::dup2(input, 0);
        // The descriptor itself closes on exec, while its copies 1 and 2 stay open for the
        // program.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        // A failed exec therefore shows up as a child that ended, not as an exception here.
        _exit(127);
    }
    pid_ = pid;
}

ServerProcess::~ServerProcess() {
    stop();
}

std::string hostPath(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).string();
}

bool hostProgramsRunAsRoot() {
    return ::geteuid() == 0;
}

// Call it only while `pid_` is set, since waitpid reads -1 as any child.
bool ServerProcess::reapIfEnded() noexcept {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != pid_)
        return false;
    pid_ = -1;
    return true;
}

void ServerProcess::stop(std::chrono::seconds grace) noexcept {
    if (pid_ < 0)
        return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    if (!endsWithin(grace))
        killGroup();
}

bool ServerProcess::endsWithin(std::chrono::seconds grace) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (pid_ >= 0) {
        if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != 0) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ServerProcess::killGroup() noexcept {
    if (pid_ < 0)
        return;
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    pid_ = -1;
}

}  // namespace tl::installer::testing
