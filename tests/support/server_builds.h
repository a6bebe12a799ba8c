#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tl::installer::testing {

// Which launcher a published build carries.
enum class BuildLauncher {
    installed,  // the test launcher itself: nothing to replace
    newer,      // the test launcher with bytes appended: a different file that still runs
};

// Makes a server build whose node.exe is the recording stand-in (tests/fixtures/standin)
// and publishes it as `version` on `channel` into `store`.
void publishServerBuild(const std::filesystem::path& store,
                        const std::filesystem::path& buildsFolder, const std::string& version,
                        const std::string& channel = "live",
                        BuildLauncher launcher = BuildLauncher::installed);

// The bytes of the launcher a build with `launcher` carries for `version`.
std::string launcherBytes(BuildLauncher launcher, const std::string& version);

// The install root of a launcher that has run `version`: the test launcher as
// TellurServer.exe, versions/<version> holding the stand-in, and current.json naming it.
void prepareInstalledRoot(const std::filesystem::path& root, const std::string& version);

// Each line of `plan` tells one server run of the stand-in what to do ("exit 75", ...).
void writeServerPlan(const std::filesystem::path& root, const std::vector<std::string>& plan);

// What the stand-in recorded for its run number `run` (1 for the first) under `root`.
struct ServerRunRecord {
    bool exists = false;
    std::string version, cwd, args, launcher, state, flag, marker;
};
ServerRunRecord serverRun(const std::filesystem::path& root, int run);
int serverRunCount(const std::filesystem::path& root);

// Waits, with a bound of a minute, for a file to appear; false when it never did.
bool waitForFile(const std::filesystem::path& path);

// Console output without the install engine's progress lines ("Downloading 1.1: 40%").
std::string withoutProgress(const std::string& output);

// The lines of `text`, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace tl::installer::testing
