#pragma once

#include "vocabulary/launch_options.h"

namespace tl::installer {

// The whole launcher: mode selection and the one handler that reports every failure.
int runLauncher(int argc, const NativeChar* const* argv);

// True when the running executable is the launcher inside `options.root`.
bool isRunningFromRoot(const LaunchOptions& options);

}  // namespace tl::installer
