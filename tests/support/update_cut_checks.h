#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tl::installer::testing {

using BuildFiles = std::map<std::string, std::string>;  // release path, content

// Whether a launcher file must carry the executable bit: a Windows launcher's files have
// no use for it.
enum class LauncherMode { executable, anyMode };

// An update of an install root from one build to the next, cut somewhere by a kill or a
// power cut: what the root may hold then.
struct CutUpdate {
    std::map<std::string, BuildFiles> builds;  // by version: the installed one and the new one
    std::vector<std::string> launchers;        // the bytes of every whole launcher
    LauncherMode launcherMode = LauncherMode::executable;
};

// True when the folder holds every file of `files` and the version.json of `version`.
bool holdsBuild(const std::filesystem::path& folder, const std::string& version,
                const BuildFiles& files);

// What a user finds in `root` right after the cut; empty when it is a working install: an
// active version that is complete, every other version complete unless it is an older one
// being removed, and whole launchers only, at least one of them.
std::vector<std::string> problemsAfterCut(const std::filesystem::path& root,
                                          const CutUpdate& update);

// What is wrong in `root` once the next run should have finished the update to `version`,
// with `launcher` as the root's launcher; empty when all holds.
std::vector<std::string> problemsAfterNextRun(const std::filesystem::path& root,
                                              const CutUpdate& update, const std::string& version,
                                              const std::string& launcher);

}  // namespace tl::installer::testing
