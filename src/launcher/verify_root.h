#pragma once

#include "vocabulary/launch_options.h"

namespace tl::installer {

// The exit code of --verify when the active build or the root's launcher differs from what
// was published. 0: all as published; 1: the check itself failed (as for every mode).
inline constexpr int kVerifyFoundDamageExitCode = 2;

// --verify: checks the active build and the root's launcher against the build's signed
// manifest, one line per file that differs and a summary. Writes nothing into the root and
// takes no lock, so it runs beside a running server.
int verifyRoot(const LaunchOptions& options);

}  // namespace tl::installer
