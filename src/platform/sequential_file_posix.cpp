#include "platform/sequential_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tl::installer {
namespace {

// Measured on a 1 GiB file: 4 MiB steps cost more than they save, 64 MiB ones leave too
// much for the final sync.
constexpr std::uint64_t kWriteBackStep = 16u << 20;

}  // namespace

SequentialFile::~SequentialFile() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

bool SequentialFile::create(const std::filesystem::path& path, WriteBack writeBack) {
    if (handle_ >= 0)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    handle_ = fd;
    writeBack_ = writeBack;
    written_ = handedBack_ = 0;
    return true;
}

bool SequentialFile::write(const void* data, std::size_t size) {
    const int fd = static_cast<int>(handle_);
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = ::write(fd, next, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        next += count;
        size -= static_cast<std::size_t>(count);
        written_ += static_cast<std::uint64_t>(count);
    }
    if (writeBack_ == WriteBack::early && written_ - handedBack_ >= kWriteBackStep) {
        // Only starts the writing; the sync before activation still waits for it. A failure
        // here shows again where it matters, at that sync.
        ::sync_file_range(fd, static_cast<off_t>(handedBack_),
                          static_cast<off_t>(written_ - handedBack_), SYNC_FILE_RANGE_WRITE);
        handedBack_ = written_;
    }
    return true;
}

bool SequentialFile::close() {
    if (handle_ < 0)
        return false;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    // The rest too, so that the sync before activation finds the small files of a build
    // already on their way to the disk.
    if (writeBack_ == WriteBack::early && written_ > handedBack_) {
        ::sync_file_range(fd, static_cast<off_t>(handedBack_),
                          static_cast<off_t>(written_ - handedBack_), SYNC_FILE_RANGE_WRITE);
    }
    return ::close(fd) == 0;
}

}  // namespace tl::installer
