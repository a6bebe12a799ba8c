/*
 * Rebuilds a damaged version folder beside the active one and swaps the copy in. The preparing
 * step ends by renaming a filled staging folder to the repaired name, the activating step swaps
 * that folder with the active one, and the finishing step settles a swap that was cut. They pass
 * each other nothing in memory: the folder names under versions and the version.json inside carry
 * the state, so each step can run in a new process.
 */
#include "engine/repair_build.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/fetch_all.h"
#include "engine/fetch_file.h"
#include "engine/update_road.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/remove_tree.h"
#include "state/current_version.h"
#include "state/install_root.h"
#include "state/kept_manifest.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Both the writer and the completeness test use this text, so they can be compared byte for byte:
// version 1.4 gives {"version":"1.4"}. Strict handling throws on invalid UTF-8.
std::string versionDocument(const std::string& version) {
    return nlohmann::json{{"version", version}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::strict);
}

// Whether `folder` holds a complete build of `version`: its version.json is the last file a
// staging writes.
bool holdsCompleteBuild(const std::filesystem::path& folder, const std::string& version) {
    const auto text = tryReadWholeFile(folder / kVersionFileName);
    return text && *text == versionDocument(version);
}

}  // namespace

RepairPrepared prepareRepair(ReleaseClient& client, const ServerManifest& manifest,
                             const BuildCheck& check) {
    const std::filesystem::path& root = client.options.root;
    const auto versions = root / kVersionsFolderName;
    const auto active = versions / toWide(manifest.version);
    RepairPrepared prepared;

    // A file foreign to the build still forces a rebuild of the folder, since only the copy leaves
    // it out. With 10 files in the build, 2 of them damaged, and 1 foreign file, the counts become
    // fetched 2, kept 8, left 1.
    std::set<std::string> damagedFiles;
    bool folderDamaged = false;
    for (const auto& file : check.damaged) {
        if (file.place == FilePlace::root) {
            prepared.launcher = true;
            continue;
        }
        folderDamaged = true;
        if (file.damage == FileDamage::notInBuild)
            ++prepared.left;
        else
            damagedFiles.insert(file.path);
    }

    if (folderDamaged) {
        std::vector<ManifestFile> files = manifest.files;
        for (auto& file : files) {
            file.patches.clear();
            ++(damagedFiles.contains(file.path) ? prepared.fetched : prepared.kept);
        }
        const auto staging = versions / kStagingFolderName;
        removeTree(staging);
        createFolders(staging);
        // The damaged set serves only the counts above; the fetch gets the full list and the
        // active folder.
        fetchAll(client, files, staging, active, [](const ManifestFile&) {});
        writeFileAtomically(staging / kVersionFileName, versionDocument(manifest.version));
        if (!manifest.document.empty() &&
            !isRegularFile(keptManifestFile(root, manifest.version))) {
            keepManifest(root, manifest.version, manifest.document);
        }
        const auto repaired = versions / kRepairedFolderName;
        // A repaired folder left by an earlier run would block the rename.
        removeTree(repaired);
        moveFolderWriteThrough(staging, repaired);
        prepared.folder = true;
    }
    if (prepared.launcher) {
        // Relies on the check listing a root file only when the manifest has a launcher.
        fetchFile(client, *manifest.launcher, root / kNewLauncherFileName, {},
                  FileSync::beforeRename);
    }
    return prepared;
}

bool activateRepair(const std::filesystem::path& root, const std::string& version,
                    std::optional<std::string>& active) {
    const auto versions = root / kVersionsFolderName;
    const auto repaired = versions / kRepairedFolderName;
    // Without a complete copy of this version, as when only the launcher was repaired, the swap is
    // skipped and the activation below still runs.
    if (holdsCompleteBuild(repaired, version)) {
        const auto folder = versions / toWide(version);
        const auto damaged = versions / kDamagedFolderName;
        removeTree(damaged);
        if (fileExists(folder))
            moveFolderWriteThrough(folder, damaged);
        // From here until the next rename, finishInterruptedRepair completes a cut.
        moveFolderWriteThrough(repaired, folder);
        removeTree(damaged);
    }
    return activateUpdate(root, version, active);
}

void finishInterruptedRepair(const std::filesystem::path& root) {
    const auto versions = root / kVersionsFolderName;
    const auto repaired = versions / kRepairedFolderName;
    if (!fileExists(repaired))
        return;
    const auto current = readCurrentVersion(root);
    const auto folder = current ? versions / toWide(*current) : std::filesystem::path();
    // The state between the two renames: current.json names 1.4, versions/1.4 is gone and the
    // repaired copy says 1.4. Without a readable current version the copy is dropped.
    if (current && !fileExists(folder) && holdsCompleteBuild(repaired, *current)) {
        moveFolderWriteThrough(repaired, folder);
        removeTree(versions / kDamagedFolderName);
        return;
    }
    // The swap never began: the active folder stands, and the repair is to be made again.
    removeTree(repaired);
}

}  // namespace tl::installer
