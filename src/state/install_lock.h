#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.h"

namespace tl::installer {

// Only one launcher at a time installs into a root: setup, the one-shot update, the run
// loop's start-up update and activation, the watcher's preparation. The server itself runs
// without it. The root must exist.

// Throws a runtime error naming the root when another launcher holds it.
FileLock lockInstallRoot(const std::filesystem::path& root);

// Nothing when another launcher holds it.
std::optional<FileLock> tryLockInstallRoot(const std::filesystem::path& root);

// Waits for another launcher to finish instead.
FileLock waitForInstallRoot(const std::filesystem::path& root);

}  // namespace tl::installer
