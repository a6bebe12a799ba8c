#include "platform/process.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_descriptor_posix.h"

extern char** environ;

namespace tl::installer {
namespace {

namespace fs = std::filesystem;

// Owns the two spawn records so that every exit path destroys them.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

int waitForExit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            throwErrno("Wait for process");
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return status;
}

// The arguments a started program receives: its command line split as the Windows runtime
// would split it, so a child on either platform gets the same arguments.
class ArgumentVector {
  public:
    ArgumentVector(const fs::path& program, const NativeString& arguments) {
        NativeString commandLine;
        commandLine.push_back('"');
        commandLine += program.native();
        commandLine += "\" ";
        commandLine += arguments;
        pieces_ = splitCommandLine(commandLine);
        for (auto& piece : pieces_)
            pointers_.push_back(piece.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

  private:
    std::vector<NativeString> pieces_;
    std::vector<char*> pointers_;
};

std::string failureContext(const fs::path& program) {
    return "Could not start " + program.filename().string();
}

// The program runs after the change of folder, so a relative path is fixed against our own
// folder first, as a Windows application name would be.
fs::path absoluteProgram(const fs::path& program) {
    std::error_code ignored;
    fs::path executable = fs::absolute(program, ignored);
    return executable.empty() ? program : executable;
}

// Marked, not closed: should the exec fail, this program goes on with all it holds.
void markAllCloseOnExec() noexcept {
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 know no such flag.
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = STDERR_FILENO + 1; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

int startProcess(const fs::path& program, const NativeString& arguments,
                 const fs::path& workingFolder, ProcessWait wait, std::uint32_t creationFlags) {
    ArgumentVector argv(program, arguments);
    const std::string failure = failureContext(program);
    SpawnSetup setup;
    int result = 0;
    if (!workingFolder.empty()) {
        result = ::posix_spawn_file_actions_addchdir_np(setup.actions(), workingFolder.c_str());
        if (result != 0)
            throw errnoError(result, failure);
    }
    if ((creationFlags & kCreateNewConsole) != 0) {
        // A console of its own: here, a session of its own, away from our terminal's signals.
        result = ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSID);
        if (result != 0)
            throw errnoError(result, failure);
    }

    // A child holds the standard streams and nothing else of ours: every descriptor is opened
    // close-on-exec, and this catches those the C++ streams and libraries open without it.
    result = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
    if (result != 0)
        throw errnoError(result, failure);

    pid_t child = 0;
    result = ::posix_spawn(&child, absoluteProgram(program).c_str(), setup.actions(),
                           setup.attributes(), argv.get(), environ);
    if (result != 0)
        throw errnoError(result, failure);
    if (wait == ProcessWait::none)
        return 0;
    return waitForExit(child);
}

bool holdsForegroundTerminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void replaceProcess(const fs::path& program, const NativeString& arguments,
                    const fs::path& workingFolder) {
    ArgumentVector argv(program, arguments);
    const std::string failure = failureContext(program);
    const fs::path executable = absoluteProgram(program);
    FileDescriptor ownFolder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0)
        throwErrno(failure);
    markAllCloseOnExec();
    ::execv(executable.c_str(), argv.get());
    const int error = errno;
    // Still this program: back to its own folder before the failure is reported.
    if (ownFolder.get() >= 0) {
        [[maybe_unused]] const int restored = ::fchdir(ownFolder.get());
    }
    throw errnoError(error, failure);
}

}  // namespace tl::installer
