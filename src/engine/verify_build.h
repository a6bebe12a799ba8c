#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "release/server_manifest.h"

namespace tl::installer {

// How an installed file differs from its entry in the signed manifest.
enum class FileDamage {
    changed,     // other bytes (same size or longer), or not a plain file
    truncated,   // shorter than published
    missing,     // not there at all
    notInBuild,  // in the version folder, but no file of the build
};

// Where a file lies: in the build's version folder, or the launcher in the install root.
enum class FilePlace { build, root };

struct DamagedFile {
    std::string path;  // release path ("/"-separated), or the launcher's file name
    FilePlace place = FilePlace::build;
    FileDamage damage = FileDamage::changed;

    bool operator==(const DamagedFile&) const = default;
};

struct BuildCheck {
    std::vector<DamagedFile> damaged;  // the build's files in manifest order, the launcher,
                                       // then the files not in the build in name order
    std::size_t filesChecked = 0;      // the build's files and the launcher
};

// Bytes hashed so far of all there is to hash; called from the reading threads, one call
// at a time.
using CheckProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads every file of `manifest` in `versionFolder` and the launcher `installedLauncher`,
// several at once, and compares each with its entry by size, then SHA-256; lists what lies
// in the folder besides the build's files and its version.json. Changes nothing.
BuildCheck checkInstalledBuild(const ServerManifest& manifest,
                               const std::filesystem::path& versionFolder,
                               const std::filesystem::path& installedLauncher,
                               const CheckProgress& progress = {});

// "changed", "truncated", "missing", "not part of the build".
std::string damageWord(FileDamage damage);

}  // namespace tl::installer
