/*
 * Turns a folder on disk into the sorted file list of a build, or refuses it at the first problem
 * found. One walk turns away linked folders and special files, sets the launcher apart and checks
 * the other paths. The checks that need the whole list, for paths that collide and for required
 * server files, follow after the sort. File contents are not opened; an entry records the source
 * path and the size seen during the walk.
 */
#include "store/build_folder.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "release/release_path.h"
#include "release/server_manifest.h"
#include "vocabulary/launcher_file_name.h"
#include "vocabulary/server_program.h"

namespace tl::installer::publish {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
    throw std::runtime_error("refused build file \"" + path + "\": " + reason);
}

void checkPath(const std::string& path) {
    try {
        validateReleasePath(nlohmann::json(path), /*singleComponent=*/false);
    } catch (const std::exception& error) {
        refuse(path, error.what());
    }
    // This test stands outside the try block, so its refusal is not caught and wrapped a second
    // time.
    if (isRefusedReleaseFile(path))
        refuse(path, "Disallowed release file: " + path);
}

}  // namespace

void checkVersion(const std::string& version) {
    try {
        validateReleasePath(nlohmann::json(version), /*singleComponent=*/true);
    } catch (const std::exception& error) {
        throw std::runtime_error("refused version \"" + version + "\": " + error.what());
    }
}

BuildFolder readBuildFolder(const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("no build folder " + folder.string());
    }
    BuildFolder build;
    bool haveLauncher = false;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const std::string path = entry->path().lexically_relative(folder).generic_string();
        // This test follows links, so a link to a folder gets here too, although the iterator does
        // not descend into it.
        if (entry->is_directory()) {
            // A folder behind a link would be left out silently, so it is refused.
            if (entry->is_symlink())
                refuse(path, "a link to a folder is not followed");
            continue;
        }
        // A link to a regular file passes, since this test follows links as well; a dangling link
        // is refused.
        if (!entry->is_regular_file())
            refuse(path, "not a regular file");
        BuildFile file{path, entry->path(), entry->file_size()};
        // The name must match exactly, letter case included. The launcher skips checkPath and
        // stays out of `files`, so the later checks do not see it.
        if (path == kLauncherFileName) {
            build.launcher = std::move(file);
            haveLauncher = true;
            continue;
        }
        checkPath(path);
        build.files.push_back(std::move(file));
    }
    if (!haveLauncher) {
        refuse(std::string(kLauncherFileName), "missing; every build carries its launcher as " +
                                                   (folder / kLauncherFileName).string());
    }
    // The order in which a folder is walked is unspecified; sorting makes the list the same for
    // the same files.
    std::sort(build.files.begin(), build.files.end(),
              [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
    CaseInsensitivePaths seen;
    // Capitals sort first, so with Readme.txt and readme.txt the refusal names readme.txt and
    // quotes Readme.txt as the earlier one.
    for (const auto& file : build.files) {
        if (const auto earlier = seen.add(file.path)) {
            refuse(file.path,
                   "Duplicate manifest path (\"" + *earlier + "\" differs only in letter case)");
        }
    }
    // A build without them installs and then cannot run: refused here, not at the players'.
    for (const std::string_view needed : {kServerProgramPath, kServerEntryPointPath}) {
        // The comparison is exact, so a needed file whose path differs in letter case counts as
        // missing.
        const bool present =
            std::any_of(build.files.begin(), build.files.end(),
                        [&](const BuildFile& file) { return file.path == needed; });
        if (!present) {
            refuse(std::string(needed),
                   "missing; the launcher starts the server with node.exe and "
                   "services/hosting/main.mjs, so the build needs " +
                       (folder / std::filesystem::path(std::string(needed))).string());
        }
    }
    return build;
}

}  // namespace tl::installer::publish
