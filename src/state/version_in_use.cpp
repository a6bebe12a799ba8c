/*
 * Marks a version folder as running through a lock on a file it already has. One side keeps the
 * returned lock while the server runs; the other probes by trying to take the same lock.
 */
#include "state/version_in_use.h"

#include <exception>

#include "platform/file_system.h"
#include "state/install_root.h"

namespace tl::installer {

std::optional<FileLock> holdVersionInUse(const std::filesystem::path& versionFolder) noexcept {
    try {
        const auto marker = versionFolder / kVersionFileName;
        if (!fileExists(marker))
            return std::nullopt;
        return FileLock::tryAcquire(marker);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isVersionInUse(const std::filesystem::path& versionFolder) noexcept {
    try {
        const auto marker = versionFolder / kVersionFileName;
        // Asked first: taking the lock would make the file.
        if (!fileExists(marker))
            return false;
        // A lock won by this probe is a temporary that ends with the statement, so asking does not
        // keep the folder marked.
        return !FileLock::tryAcquire(marker).has_value();
    } catch (const std::exception&) {
        return false;  // pruned as before
    }
}

}  // namespace tl::installer
