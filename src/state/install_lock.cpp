/*
 * Offers three ways to take the same lock file: try once, try once and throw, or wait. Since they
 * share one file name, a holder by one way excludes callers of the others.
 */
#include "state/install_lock.h"

#include <stdexcept>

#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {

std::optional<FileLock> tryLockInstallRoot(const std::filesystem::path& root) {
    return FileLock::tryAcquire(root / kInstallLockFileName);
}

FileLock lockInstallRoot(const std::filesystem::path& root) {
    auto lock = tryLockInstallRoot(root);
    if (!lock) {
        throw std::runtime_error("Another Tellur Server launcher is updating " +
                                 toNarrow(root.native()) + ". Try again when it has finished.");
    }
    // `*lock` is not a plain local variable, so without the move the return would try to copy it.
    return std::move(*lock);
}

FileLock waitForInstallRoot(const std::filesystem::path& root) {
    return FileLock::acquire(root / kInstallLockFileName);
}

}  // namespace tl::installer
