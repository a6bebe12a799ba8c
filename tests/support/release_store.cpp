/*
 * Builds release stores for tests by running the real publishing tool as a child process. A test
 * writes a build folder, then publishes it in one step, or adds it and releases it separately.
 * These calls share a private key kept beside the store and created on first use, so the documents
 * of one store are signed alike. A non-zero exit of the tool becomes an exception, except through
 * runPublishTool, which hands the result to the caller.
 */
#include "support/release_store.h"

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length check comes first because the subtraction would wrap around for a text shorter
    // than the suffix. The comparison is case-sensitive: "tool.EXE" does not end with ".exe".
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The key lives beside the store, inside the test's own folder.
std::filesystem::path keyFolderFor(const std::filesystem::path& store) {
    // For the store /t/a/store the key folder is /t/a, so stores side by side share one key.
    return std::filesystem::absolute(store).parent_path();
}

// Tests want quick stores; the level changes only how small the .zst blobs get.
std::vector<std::string> withQuickLevel(std::vector<std::string> arguments) {
    for (const auto& argument : arguments) {
        // Both spellings count, "--level 9" as well as "--level=9"; either leaves the caller's
        // arguments as they are.
        if (argument == "--level" || argument.rfind("--level=", 0) == 0)
            return arguments;
    }
    arguments.insert(arguments.end(), {"--level", "3"});
    return arguments;
}

void runOrThrow(const std::vector<std::string>& arguments) {
    const auto result = runPublishTool(arguments);
    if (result.exitCode != 0) {
        // The joined command line is for the message only; arguments are not quoted in it.
        std::string command = "tellur-publish";
        for (const auto& argument : arguments)
            command += " " + argument;
        throw std::runtime_error(command + " failed with exit code " +
                                 std::to_string(result.exitCode) + ": " + result.errors);
    }
}

}  // namespace

void makeBuild(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
               const std::filesystem::path& launcherBinary) {
    std::filesystem::create_directories(folder);
    if (!launcherBinary.empty()) {
        std::filesystem::copy_file(launcherBinary, folder / "TellurServer.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((folder / "TellurServer.exe").c_str(), 0755);
    }
    for (const auto& [path, content] : files) {
        const auto file = folder / path;
        writeFile(file, content);
        if (endsWith(path, ".exe"))
            ::chmod(file.c_str(), 0755);
    }
}

std::filesystem::path privateTestKey(const std::filesystem::path& folder) {
    const auto key = folder / "test-release-key.pem";
    std::error_code error;
    if (std::filesystem::exists(key, error))
        return key;
    std::filesystem::create_directories(folder);
    const std::string pem = readFile(testPrivateKeyPath());
    // Written under a name with the process id and renamed when complete, so another process that
    // finds the key never reads half of it.
    const auto temporary = folder / ("test-release-key.pem." + std::to_string(::getpid()));
    // The mode given to open applies only to a newly created file and is narrowed by the umask;
    // the fchmod below sets 0600 on a leftover file too.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + temporary.string());
    ::fchmod(fd, 0600);
    // A short write counts as failure, since a truncated key must not reach the final name.
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + temporary.string());
    // A rename within one folder replaces the target in a single step. If two processes get this
    // far, the later one puts the same key in place again.
    std::filesystem::rename(temporary, key);
    return key;
}

ChildResult runPublishTool(const std::vector<std::string>& arguments) {
    return runChild(TELLUR_PUBLISH_TOOL, arguments);
}

void publish(const std::filesystem::path& store, const std::filesystem::path& build,
             const std::string& version, const std::string& channel,
             const std::vector<std::string>& extraArgs) {
    std::vector<std::string> arguments{
        "publish",   "--key",        privateTestKey(keyFolderFor(store)).string(),
        "--store",   store.string(), "--version",
        version,     "--from",       build.string(),
        "--channel", channel};
    // Appended before withQuickLevel looks, so that a --level from the caller is seen and the
    // quick default stays out.
    arguments.insert(arguments.end(), extraArgs.begin(), extraArgs.end());
    runOrThrow(withQuickLevel(arguments));
}

void addBuild(const std::filesystem::path& store, const std::filesystem::path& build,
              const std::string& version, const std::vector<std::string>& extraArgs) {
    std::vector<std::string> arguments{
        "add",     "--key",        privateTestKey(keyFolderFor(store)).string(),
        "--store", store.string(), "--version",
        version,   "--from",       build.string()};
    arguments.insert(arguments.end(), extraArgs.begin(), extraArgs.end());
    runOrThrow(withQuickLevel(arguments));
}

void releaseBuild(const std::filesystem::path& store, const std::string& version,
                  const std::string& channel) {
    // No quick level is added here: this step names a version already in the store and passes no
    // build folder.
    runOrThrow({"release", "--key", privateTestKey(keyFolderFor(store)).string(), "--store",
                store.string(), "--channel", channel, "--version", version});
}

}  // namespace tl::installer::testing
