/*
 * Checks an install folder on disk after an interrupted update and describes each problem in
 * words, so that a test can expect an empty list. One check accepts the states an interruption may
 * leave, the other demands the finished update. Both compare whole file contents with what the
 * caller says the builds and launchers hold, and they change nothing in the folder. They go on
 * after a problem, so one result can show several.
 */
#include "support/update_cut_checks.h"

#include <algorithm>
#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The exact text expected in both current.json and version.json. The comparison is by bytes, so
// even an added space or line feed counts as different content.
std::string versionFile(const std::string& version) {
    return "{\"version\":\"" + version + "\"}";
}

bool isExecutable(const fs::path& file) {
    return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The problem of one launcher file, or nothing when it is whole and ready to start.
std::string launcherProblem(const fs::path& file, const std::vector<std::string>& whole,
                            LauncherMode mode) {
    const std::string bytes = readFile(file);
    // Any of the known launchers will do, since a cut may leave the old or the new one in place. A
    // file cut short matches none, and its size in the message hints at how far writing got.
    if (std::find(whole.begin(), whole.end(), bytes) == whole.end())
        return file.filename().string() + " holds " + std::to_string(bytes.size()) + " other bytes";
    if (mode == LauncherMode::executable && !isExecutable(file))
        return file.filename().string() + " is not executable";
    return {};
}

}  // namespace

bool holdsBuild(const fs::path& folder, const std::string& version, const BuildFiles& files) {
    for (const auto& [path, content] : files) {
        // The error code makes a missing path count as not regular, and the || then keeps readFile
        // from throwing on it. Files beyond the expected ones do not matter here.
        std::error_code error;
        if (!fs::is_regular_file(folder / path, error) || readFile(folder / path) != content)
            return false;
    }
    return fs::exists(folder / "version.json") &&
           readFile(folder / "version.json") == versionFile(version);
}

std::vector<std::string> problemsAfterCut(const fs::path& root, const CutUpdate& update) {
    std::vector<std::string> problems;
    std::string current;
    if (fs::exists(root / "current.json")) {
        const std::string text = readFile(root / "current.json");
        // Stays empty unless the text matches a known build in full, so a half-written
        // current.json is reported and not taken for a version.
        for (const auto& [version, files] : update.builds) {
            if (text == versionFile(version))
                current = version;
        }
        if (current.empty())
            problems.push_back("current.json holds " + std::to_string(text.size()) +
                               " other bytes");
    } else {
        problems.push_back("current.json is gone");
    }
    if (!current.empty() && !fs::exists(root / "versions" / current))
        problems.push_back("current.json names the missing folder " + current);

    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "versions", error)) {
        const std::string name = entry.path().filename().string();
        // The staging folder may be left over from a cut, so its content is not checked.
        if (name == ".staging")
            continue;
        const auto build = update.builds.find(name);
        if (build == update.builds.end()) {
            problems.push_back("stray entry versions/" + name);
            continue;
        }
        // An older build may be half removed once current.json names a newer one.
        const bool beingPruned = !current.empty() && name < current;
        // With current.json at 1.1.0, a partial 1.0.0 passes, but a partial 1.1.0 is reported.
        // With current.json at 1.0.0, a partial 1.1.0 is reported too. Without a known current
        // version, every build must be complete.
        if (!beingPruned && !holdsBuild(entry.path(), name, build->second))
            problems.push_back("versions/" + name + " is not the complete build");
    }
    if (error)
        problems.push_back("versions cannot be listed: " + error.message());

    // Any launcher file that is there is a whole launcher, ready to start.
    bool anyLauncher = false;
    // A cut between renames may leave the launcher under one of the other two names only, so all
    // three are looked at.
    for (const char* name : {"TellurServer.exe", "TellurServer.new.exe", "TellurServer.old.exe"}) {
        if (!fs::exists(root / name))
            continue;
        const auto problem = launcherProblem(root / name, update.launchers, update.launcherMode);
        if (problem.empty())
            anyLauncher = true;
        else
            problems.push_back(problem);
    }
    // A damaged TellurServer.exe already has its own entry above. This one is for a root without
    // that file, and a whole launcher under another name is enough to avoid it.
    if (!fs::exists(root / "TellurServer.exe") && !anyLauncher)
        problems.push_back("no launcher is left");
    return problems;
}

std::vector<std::string> problemsAfterNextRun(const fs::path& root, const CutUpdate& update,
                                              const std::string& version,
                                              const std::string& launcher) {
    std::vector<std::string> problems;
    if (!fs::exists(root / "current.json") ||
        readFile(root / "current.json") != versionFile(version))
        problems.push_back("current.json does not name " + version);
    std::vector<std::string> versions;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "versions", error))
        versions.push_back(entry.path().filename().string());
    // Equality with a one-element list also catches an empty or unlistable folder and a leftover
    // .staging, which the check after the cut lets pass.
    if (versions != std::vector<std::string>{version})
        problems.push_back("versions holds more than " + version);
    // The version must be a key of update.builds, or at() throws.
    if (!holdsBuild(root / "versions" / version, version, update.builds.at(version)))
        problems.push_back(version + " incomplete");
    const auto installed = root / "TellurServer.exe";
    // Only the given launcher counts now; the older one, acceptable right after a cut, is a
    // problem here. The order of the tests keeps readFile away from a missing file.
    if (!fs::exists(installed) || readFile(installed) != launcher ||
        !launcherProblem(installed, {launcher}, update.launcherMode).empty())
        problems.push_back("TellurServer.exe is not the new launcher, ready to start");
    // TellurServer.old.exe is not checked, so one that remains is no problem.
    if (fs::exists(root / "TellurServer.new.exe"))
        problems.push_back("TellurServer.new.exe stayed");
    return problems;
}

}  // namespace tl::installer::testing
