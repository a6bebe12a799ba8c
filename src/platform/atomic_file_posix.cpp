/*
 * Writes an atomic file with POSIX calls. The constructor opens the temporary file through
 * createTemporary and keeps its descriptor in Handle, write() feeds it, and commit() closes it and
 * moves the file onto the target. A descriptor of -1 means that nothing is open, which the
 * destructor relies on.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace tl::installer {
namespace {

// The one place that creates the temporary file of every atomic write.
int createTemporary(const std::filesystem::path& temporary, FileMode mode) {
    const mode_t permissions = mode == FileMode::executable ? 0755 : 0666;
    // A leftover file is emptied and reused, a symbolic link under this name makes the open fail,
    // and the descriptor is not passed on to programs started by exec.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, permissions);
    if (fd < 0) return -1;
    // The mode asked for at creation is narrowed by the umask; a program must stay startable.
    if (mode == FileMode::executable && ::fchmod(fd, 0755) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct AtomicFile::Handle {
    int fd = -1;
};

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary, std::string failure,
                       FileMode mode)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      failure_(std::move(failure)),
      handle_(std::make_unique<Handle>()) {
    handle_->fd = createTemporary(temporary_, mode);
    if (handle_->fd < 0) throw std::runtime_error(failure_);
}

AtomicFile::~AtomicFile() {
    if (handle_->fd >= 0) ::close(handle_->fd);
    if (!committed_) ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        // A signal interrupted the call before anything was written; the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(failure_);
        // The system may take only part: of 10 bytes with 4 taken, the next round writes the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFile::commit() {
    const int fd = handle_->fd;
    // Given up before the close, so the destructor cannot close the same number again after a
    // failure, when it may already belong to another file.
    handle_->fd = -1;
    if (::close(fd) != 0) throw std::runtime_error(failure_);
    moveFileWriteThrough(temporary_, target_);
    committed_ = true;
}

}  // namespace tl::installer
