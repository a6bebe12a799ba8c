/*
 * Runs a program with fork and execv, feeds its standard input and collects its output and errors
 * through three pipes until both outputs close or the deadline passes. One poll loop serves all
 * the pipes, so a large input and a large output can't block each other. The child is then reaped
 * and its status turned into an exit code. A descriptor of -1 means closed, which is what ends the
 * loop.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tl::installer::testing {
namespace {

void closeQuietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

ChildResult runChild(const std::filesystem::path& program,
                     const std::vector<std::string>& arguments, const ChildOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at execv, while the dup2 copies on 0, 1
    // and 2 stay open. Otherwise the program would itself hold in[1] and never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argvStorage{program.string()};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    // These pointers refer into argvStorage, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (auto& argument : argvStorage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        for (const auto& [name, value] : options.environment) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0)
            _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    int inFd = in[1], outFd = out[0], errFd = err[0];
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    if (options.input.empty())
        closeQuietly(inFd);
    else
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int count = 0;
        if (outFd >= 0)
            fds[count++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[count++] = {errFd, POLLIN, 0};
        if (inFd >= 0)
            fds[count++] = {inFd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A remainder under 1 ms truncates to 0 and counts as timed out. The negative pid kills
        // the child's whole process group, not just the child.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        if (::poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inFd) {
                const ssize_t n =
                    ::write(inFd, options.input.data() + written, options.input.size() - written);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
                if (n < 0 || written == options.input.size())
                    closeQuietly(inFd);
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0 comes only once every holder of the write end has closed it, so a
            // grandchild that keeps the output open keeps the loop going.
            if (n <= 0) {
                if (fds[i].fd == outFd)
                    closeQuietly(outFd);
                else
                    closeQuietly(errFd);
                continue;
            }
            (fds[i].fd == outFd ? result.output : result.errors)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    closeQuietly(inFd);
    closeQuietly(outFd);
    closeQuietly(errFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 128 + 9 = 137; 126 can mean that the working folder
    // could not be entered, 127 that execv failed.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace tl::installer::testing
