#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/release_client.h"
#include "engine/verify_build.h"
#include "release/server_manifest.h"

namespace tl::installer {

// A repair takes the road of an update with a build of the same version: it prepares a
// complete copy beside the active build and then activates it. A version folder cannot be
// replaced by another of the same name in one step (Windows renames no folder over another),
// so the activation takes two renames: the damaged folder to versions/.damaged, the repaired
// copy (versions/.repaired) to the version's name. finishInterruptedRepair completes a cut
// between them before anything else uses the root, so the build of the version is the old
// one or the repaired one, never a mix, and never missing for longer than that cut.

struct RepairPrepared {
    std::size_t fetched = 0;  // files of the build downloaded again
    std::size_t kept = 0;     // sound files copied from the active folder
    std::size_t left = 0;     // files not part of the build, not carried over
    bool launcher = false;    // the root's launcher is fetched as TellurServer.new.exe
    bool folder = false;      // versions/.repaired holds the repaired build
};

// Prepares the repair of the active build `manifest` that `check` found damaged: every file
// found sound is copied from the active folder, every other one is downloaded (never patched:
// the base it would patch is what is in doubt), files not part of the build are left out,
// and the kept manifest is written if the root has none. A root launcher that differs is
// fetched as TellurServer.new.exe. Nothing active changes. The caller holds the root.
RepairPrepared prepareRepair(ReleaseClient& client, const ServerManifest& manifest,
                             const BuildCheck& check);

// Puts versions/.repaired in place of the active folder of `version`, then takes the road's
// activation (current.json, pruning, a waiting launcher); true when a new launcher was put in
// place. `active` as for activateUpdate.
bool activateRepair(const std::filesystem::path& root, const std::string& version,
                    std::optional<std::string>& active);

// Completes or undoes a repair that was cut off: the repaired copy takes the version's name
// when the version folder is gone, and is dropped while the version folder still stands.
// The caller holds the root.
void finishInterruptedRepair(const std::filesystem::path& root);

}  // namespace tl::installer
