/*
 * Keeps a forked program running beside a test and ends it with the object. The constructor starts
 * it in its own process group, running() checks on it without blocking, and stop() ends it and
 * collects its status. They share the stored pid, where -1 means that nothing is left to stop or
 * wait for.
 */
#include "support/host_program.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tl::installer::testing {

struct HostProgram::Process {
    pid_t pid = -1;
};

HostProgram::HostProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& log)
    : process_(std::make_unique<Process>()) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);  // one group, so that its workers go with it
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        // The constructor doesn't learn of a failed execv: the child just ends with 127, and
        // running() then returns false.
        _exit(127);
    }
    process_->pid = pid;
}

HostProgram::~HostProgram() {
    stop();
}

bool HostProgram::running() {
    if (process_->pid < 0)
        return false;
    int status = 0;
    if (::waitpid(process_->pid, &status, WNOHANG) != process_->pid)
        return true;
    // The successful waitpid has released this pid, which the system may give to another process.
    // Forgetting it keeps a later stop() from signalling a stranger.
    process_->pid = -1;
    return false;
}

void HostProgram::stop() noexcept {
    const pid_t pid = process_->pid;
    if (pid < 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // A result of 0 means still running, so the wait polls every 5 ms and resorts to SIGKILL after
    // 10 s.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);  // not reaped yet, so its group is still ours
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process_->pid = -1;
}

std::string hostPath(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).string();
}

bool hostProgramsRunAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace tl::installer::testing
