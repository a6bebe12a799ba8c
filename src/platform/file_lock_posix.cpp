/*
 * Implements the lock with flock on a descriptor that each object opens for itself. flock belongs
 * to the open file description, which is why two objects in one process conflict. Both ways of
 * acquiring open the file first and build the FileLock only once flock has succeeded.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

// O_NOFOLLOW makes a symbolic link under the lock's name an error.
int openLockFile(const std::filesystem::path& file) {
    // Close-on-exec: a started program must not carry the lock on.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throwErrno("Lock " + file.string());
    return fd;
}

}  // namespace

struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0)
            ::close(fd);  // the lock ends with the last descriptor of the file
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is complete, since unique_ptr cannot delete an incomplete type.
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& file) {
    auto handle = std::make_unique<Handle>();
    // The handle owns the descriptor before flock is tried, so the early return and the throw
    // below close it.
    handle->fd = openLockFile(file);
    while (::flock(handle->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        throwErrno("Lock " + file.string());
    }
    return FileLock(std::move(handle));
}

FileLock FileLock::acquire(const std::filesystem::path& file) {
    auto handle = std::make_unique<Handle>();
    handle->fd = openLockFile(file);
    while (::flock(handle->fd, LOCK_EX) != 0) {
        // A signal can end the wait with EINTR and no lock held, so the call is repeated.
        if (errno != EINTR)
            throwErrno("Lock " + file.string());
    }
    return FileLock(std::move(handle));
}

}  // namespace tl::installer
