#pragma once

#include <filesystem>
#include <optional>

#include "platform/file_lock.h"

namespace tl::installer {

// While a server runs from a version folder, the run loop holds a lock on the folder's
// version.json, so that the pruning of another launcher of the same root (a one-shot update
// that moves the root on meanwhile) leaves that folder alone. No file is added for it.

// Nothing when the folder has no version.json or the lock cannot be had: the server then
// runs as before, without the protection.
std::optional<FileLock> holdVersionInUse(const std::filesystem::path& versionFolder) noexcept;

// Whether a server runs from the folder, as far as the lock tells.
bool isVersionInUse(const std::filesystem::path& versionFolder) noexcept;

}  // namespace tl::installer
