#pragma once

#include <string>

#include "engine/verify_build.h"
#include "release/server_manifest.h"
#include "vocabulary/launch_options.h"

namespace tl::installer {

// The exit code of --verify when the active build or the root's launcher differs from what
// was published. 0: all as published; 1: the check itself failed (as for every mode).
inline constexpr int kVerifyFoundDamageExitCode = 2;

// --verify: checks the active build and the root's launcher against the build's signed
// manifest, one line per file that differs and a summary. Writes nothing into the root and
// takes no lock, so it runs beside a running server.
int verifyRoot(const LaunchOptions& options);

// The pieces --repair shares.

// The version current.json names; throws "No build is installed in ..." when none.
std::string activeVersion(const LaunchOptions& options);

struct RootCheck {
    ServerManifest manifest;  // the kept one, its signature checked again, or the fetched one
    BuildCheck check;
};

// Reads the build `version` and the root's launcher against the build's manifest and prints
// one line per file that differs.
RootCheck checkRoot(const LaunchOptions& options, const std::string& version);

// "1.0.0 is as published: 4 files checked."
std::string intactLine(const std::string& version, const BuildCheck& check);

}  // namespace tl::installer
