/*
 * Writes a new owner-only file through to the disk, and reads the permission bits of an existing
 * one. Once the file has been created, a failed system call removes it before the error is thrown,
 * so no partial file stays under that name.
 */
#include "platform/private_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_descriptor_posix.h"

namespace tl::installer {
void writeNewPrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    const std::string context = "Create " + file.string();
    FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        throwErrno(context);
    auto fail = [&] {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(file.c_str());  // ours alone: O_EXCL made it
        throw errnoError(error, context);
    };
    // The mode given to open is filtered by the umask; the owner keeps read and write.
    if (::fchmod(fd.get(), 0600) != 0)
        fail();
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than asked, so the next one continues after those already
        // written.
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail();
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        fail();
}

bool isAccessibleByOthers(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        throwErrno("Examine " + file.string());
    // Mode 0640 leaves the group's read bit and gives true; 0600 leaves nothing and gives false.
    return (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace tl::installer
