#pragma once

#include <filesystem>

#include "vocabulary/launch_options.h"

namespace tl::installer {

// Supervision of the server from the install root; the server's exit code, or 0 after a
// relaunch through a new launcher.
int runLoop(const LaunchOptions& options);

// The server's state folder (TELLUR_STATE).
std::filesystem::path stateFolder();

}  // namespace tl::installer
