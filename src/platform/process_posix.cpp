#include "platform/process.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"

extern char** environ;

namespace tl::installer {
namespace {

namespace fs = std::filesystem;

bool isBlank(NativeChar unit) { return unit == ' ' || unit == '\t'; }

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
        if (errno != EINTR) throwErrno("Wait for process");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace

std::vector<NativeString> splitCommandLine(NativeStringView commandLine) {
    std::vector<NativeString> arguments;
    std::size_t index = 0;
    const std::size_t length = commandLine.size();
    while (true) {
        while (index < length && isBlank(commandLine[index])) ++index;
        if (index == length) break;

        NativeString argument;
        bool quoted = false;
        while (index < length && (quoted || !isBlank(commandLine[index]))) {
            std::size_t backslashes = 0;
            while (index < length && commandLine[index] == '\\') {
                ++backslashes;
                ++index;
            }
            if (index < length && commandLine[index] == '"') {
                // Before a quote, pairs of backslashes stand for one each; an odd one out
                // makes the quote itself literal.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) argument.push_back('"');
                else quoted = !quoted;
                ++index;
                continue;
            }
            argument.append(backslashes, '\\');
            if (index < length && (quoted || !isBlank(commandLine[index]))) {
                argument.push_back(commandLine[index]);
                ++index;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

int startProcess(const fs::path& program, const NativeString& arguments,
                 const fs::path& workingFolder, bool wait,
                 std::uint32_t creationFlags) {
    NativeString commandLine;
    commandLine.push_back('"');
    commandLine += program.native();
    commandLine += "\" ";
    commandLine += arguments;

    std::vector<NativeString> pieces = splitCommandLine(commandLine);
    std::vector<char*> argv;
    argv.reserve(pieces.size() + 1);
    for (auto& piece : pieces) argv.push_back(piece.data());
    argv.push_back(nullptr);

    const std::string failure = "Could not start " + program.filename().string();
    SpawnSetup setup;
    int result = 0;
    if (!workingFolder.empty()) {
        result = ::posix_spawn_file_actions_addchdir_np(setup.actions(), workingFolder.c_str());
        if (result != 0) throw errnoError(result, failure);
    }
    if ((creationFlags & kCreateNewConsole) != 0) {
        // A console of its own: here, a session of its own, away from our terminal's signals.
        result = ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSID);
        if (result != 0) throw errnoError(result, failure);
    }

    // The child changes folder before it runs the program, so a relative program path is
    // fixed against our own folder first, as a Windows application name would be.
    std::error_code ignored;
    fs::path executable = fs::absolute(program, ignored);
    if (executable.empty()) executable = program;

    pid_t child = 0;
    result = ::posix_spawn(&child, executable.c_str(), setup.actions(), setup.attributes(),
                           argv.data(), environ);
    if (result != 0) throw errnoError(result, failure);
    if (!wait) return 0;
    return waitForExit(child);
}

}  // namespace tl::installer
