/*
 * Answers size queries relative to a folder descriptor opened once, and falls back to the whole
 * path when there is none. The descriptor stays unchanged until the destructor, so concurrent
 * queries share it without a lock.
 */
#include "platform/folder_queries.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"

namespace tl::installer {

FolderQueries::FolderQueries(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Without it every query takes the whole path, which reports what is wrong.
    handle_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

FolderQueries::~FolderQueries() {
    if (handle_ >= 0)
        ::close(handle_);
}

std::optional<std::uint64_t> FolderQueries::regularFileSize(
    const std::filesystem::path& relative) const {
    // Joining with an absolute path yields that path alone, so the folder plays no part in it.
    if (handle_ < 0 || relative.is_absolute())
        return tl::installer::regularFileSize(folder_ / relative);
    struct stat status {};
    // Flags of 0 make fstatat follow a final symbolic link.
    if (::fstatat(handle_, relative.c_str(), &status, 0) == 0) {
        if (!S_ISREG(status.st_mode))
            return std::nullopt;
        return static_cast<std::uint64_t>(status.st_size);
    }
    // Saved before building the exception's path, which may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
        return std::nullopt;
    throw std::filesystem::filesystem_error("status", folder_ / relative,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace tl::installer
