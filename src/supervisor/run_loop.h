#pragma once

#include <filesystem>

#include "platform/file_lock.h"
#include "vocabulary/launch_options.h"

namespace tl::installer {

// Supervision of the server from the install root; the server's exit code, or 0 after a
// relaunch through a new launcher. `startUpLock` holds the root (lockInstallRoot) until the
// start-up update is done.
int runLoop(const LaunchOptions& options, FileLock startUpLock);

// The server's state folder (TELLUR_STATE).
std::filesystem::path stateFolder();

}  // namespace tl::installer
