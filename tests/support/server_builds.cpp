#include "support/server_builds.h"

#include <chrono>
#include <thread>

#include "state/current_version.h"
#include "support/release_store.h"
#include "support/standin_program.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// A missing file and an empty one both give an empty string; the error_code keeps exists() from
// throwing.
std::string readIfPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) ? readFile(path) : std::string();
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

std::string launcherBytes(BuildLauncher launcher, const std::string& version) {
    std::string bytes = readFile(TELLUR_TEST_LAUNCHER);
    // Bytes after the end of an executable change its digest, not the way it runs.
    if (launcher == BuildLauncher::newer)
        bytes += "\nlauncher of " + version + "\n";
    return bytes;
}

void publishServerBuild(const fs::path& store, const fs::path& buildsFolder,
                        const std::string& version, const std::string& channel,
                        BuildLauncher launcher) {
    const fs::path build = buildsFolder / version;
    makeBuild(build,
              {{"node.exe", readFile(standInServerProgram())},
               {"services/hosting/main.mjs", "// hosted server " + version + "\n"}},
              {});
    // Written separately, since its bytes depend on the launcher kind and the version. The mode
    // set next makes it executable.
    writeFile(build / "TellurServer.exe", launcherBytes(launcher, version));
    fs::permissions(build / "TellurServer.exe", fs::perms(0755));
    // Fast compression: the tests are about the launcher, not about the size of the store.
    publish(store, build, version, channel, {"--level", "1"});
}

void prepareInstalledRoot(const fs::path& root, const std::string& version) {
    const fs::path folder = root / "versions" / version;
    fs::create_directories(folder);
    // overwrite_existing lets the function run again on a root that already has these files;
    // without it copy_file() reports an error.
    fs::copy_file(standInServerProgram(), folder / "node.exe",
                  fs::copy_options::overwrite_existing);
    fs::permissions(folder / "node.exe", fs::perms(0755));
    writeFile(folder / "services" / "hosting" / "main.mjs", "// hosted server " + version + "\n");
    fs::copy_file(TELLUR_TEST_LAUNCHER, root / "TellurServer.exe",
                  fs::copy_options::overwrite_existing);
    fs::permissions(root / "TellurServer.exe", fs::perms(0755));
    // Comes after the version's files are in place, so the root doesn't name a version that is
    // still incomplete.
    writeCurrentVersion(root, version);
}

void writeServerPlan(const fs::path& root, const std::vector<std::string>& plan) {
    std::string text;
    for (const auto& line : plan)
        text += line + "\n";
    writeFile(root / "server-plan", text);
}

ServerRunRecord serverRun(const fs::path& root, int run) {
    const fs::path folder = root / "runs" / std::to_string(run);
    ServerRunRecord record;
    std::error_code error;
    record.exists = fs::exists(folder / "started", error);
    record.version = withoutLineEnd(readIfPresent(folder / "version"));
    record.cwd = withoutLineEnd(readIfPresent(folder / "cwd"));
    // Only version and cwd lose their line ends; the texts from here on stay exactly as written.
    record.args = readIfPresent(folder / "args");
    record.launcher = readIfPresent(folder / "launcher");
    record.state = readIfPresent(folder / "state");
    record.flag = readIfPresent(folder / "flag");
    record.marker = readIfPresent(folder / "marker");
    return record;
}

int serverRunCount(const fs::path& root) {
    int count = 0;
    std::error_code error;
    // Runs are numbered from 1, and counting stops at the first gap: folders 1, 2 and 4 give 2.
    while (fs::exists(root / "runs" / std::to_string(count + 1), error))
        ++count;
    return count;
}

bool waitForFile(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code error;
    while (!fs::exists(path, error)) {
        // The file is looked for before the time is checked, so one that already exists gives true
        // without any sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string withoutProgress(const std::string& output) {
    const std::string progress = "[Tellur Server] Downloading ";
    std::string kept;
    for (const auto& line : splitLines(output)) {
        // The prefix is tested first, so back() is not called on an empty line. "[Tellur Server]
        // Downloading x: 40%" is dropped, while a line without the final percent sign is kept.
        const bool isProgress = line.rfind(progress, 0) == 0 && line.back() == '%' &&
                                line.find(": ", progress.size()) != std::string::npos;
        if (!isProgress)
            kept += line + "\n";
    }
    return kept;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A line end closes a line and does not open a new one: "a\n\nb\n" gives "a", "" and "b", and
    // an empty text gives no lines.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

}  // namespace tl::installer::testing
