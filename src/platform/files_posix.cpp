/*
 * Writes, moves and flushes files on Linux, with durability as explicit steps. The two
 * write-through moves flush content first, then rename, then flush the target's parent folder;
 * that order is what makes a new name trustworthy after a crash. FreshFile keeps its descriptor
 * and error text in Handle from the constructor until close. The copy functions only start
 * write-back, so durability needs a later syncFile, syncFileSystemOf or moveFolderWriteThrough.
 */
#include "platform/files.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_descriptor_posix.h"

namespace tl::installer {
namespace {

// A bare name such as "app.json" has an empty parent path, which cannot be opened; "." names the
// same folder.
std::filesystem::path parentOf(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes a rename in `folder` durable.
void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        throwErrno("Rename failed");
}

// `path` only selects the file system: syncfs flushes everything dirty on it, including what other
// processes wrote.
void syncFileSystem(const std::filesystem::path& path, const std::string& context) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0)
        throwErrno(context);
}

}  // namespace

// If the last step throws, the rename has already happened, so an exception does not prove that
// the old target is still there.
void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target) {
    {
        FileDescriptor fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0)
            throwErrno("Rename failed");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        throwErrno("Rename failed");
    syncFolder(parentOf(target));
}

void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target) {
    // One syncfs instead of an fsync per file: the whole build is on disk before its folder
    // gets the name that makes it visible.
    syncFileSystem(folder, "Rename failed");
    // A plain rename would replace an empty folder at the target; with RENAME_NOREPLACE anything
    // existing there fails the call.
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno("Rename failed");
    }
    syncFolder(parentOf(target));
}

void syncFileSystemOf(const std::filesystem::path& path) {
    syncFileSystem(path, "Flush " + path.string());
}

void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    // A rename cannot cross file systems, so the content is copied and the source removed only
    // after the copy succeeded. Unlike a rename this is not atomic: the target can be seen half
    // written.
    if (error == std::errc::cross_device_link) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(from);
        return;
    }
    if (error)
        throw std::filesystem::filesystem_error("rename", from, to, error);
}

// The standard library resolves every symbolic link of the part that exists.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (error)
        throw std::filesystem::filesystem_error("weakly_canonical", path, error);
    auto resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error)
        throw std::filesystem::filesystem_error("weakly_canonical", path, error);
    return resolved;
}

bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

struct FreshFile::Handle {
    int fd = -1;
    std::string context;
    ~Handle() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Unlinking first gives the path a new file: programs holding the old one open keep its content,
// and a symbolic link is removed rather than followed. A missing file is no failure.
FreshFile::FreshFile(const std::filesystem::path& path, std::string failureContext)
    : handle_(std::make_unique<Handle>()) {
    // Set before anything can fail, because the errors below take their text from it.
    handle_->context = std::move(failureContext);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throwErrno(handle_->context);
    // O_EXCL: should anything take the name again in between, the open fails instead.
    handle_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (handle_->fd < 0)
        throwErrno(handle_->context);
}

FreshFile::~FreshFile() = default;

void FreshFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only a part: if 4 of 10 bytes went out, the next round sends the other
        // 6. An interrupted call is repeated unchanged; a count of zero becomes EIO instead of
        // looping forever.
        const ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwErrno(handle_->context);
        if (n == 0)
            throw errnoError(EIO, handle_->context);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The umask reduces the 0666 used at creation but does not apply to fchmod.
void FreshFile::setMode(std::filesystem::perms mode) {
    if (::fchmod(handle_->fd, static_cast<mode_t>(mode)) != 0)
        throwErrno(handle_->context);
}

void FreshFile::sync() {
    if (::fsync(handle_->fd) != 0)
        throwErrno(handle_->context);
}

void FreshFile::close() {
    const int fd = handle_->fd;
    // Cleared before closing, so that ~Handle cannot close a number that may by then belong to
    // another file. A second close() does nothing.
    handle_->fd = -1;
    if (fd >= 0 && ::close(fd) != 0)
        throwErrno(handle_->context);
}

void syncFile(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        throwErrno("Flush " + file.string());
}

void startWriteBack(const std::filesystem::path& file) noexcept {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Length 0 means up to the end of the file. The call starts the writing but makes nothing
    // durable, so its result is ignored.
    if (fd.get() >= 0)
        ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
    if (error)
        throw std::filesystem::filesystem_error("copy_file", from, to, error);
    startWriteBack(to);
}

// `from` is never read; it only names the source in errors. Empty `bytes` give an empty file, and
// a failed write leaves the partial file at `to`.
void copyBytesToNewFile(std::string_view bytes, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
    const auto failed = [&](int errorNumber) {
        return std::filesystem::filesystem_error(
            "copy_file", from, to, std::error_code(errorNumber, std::generic_category()));
    };
    FileDescriptor fd(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throw failed(errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw failed(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // release() gives up ownership first, so the destructor does not close again and a close error
    // can still be reported.
    if (::close(fd.release()) != 0)
        throw failed(errno);
}

// The installed name decides, since `file` may carry another one. The match is case-sensitive:
// "tool.exe" is compared from position 4 and matches, "TOOL.EXE" does not.
void markExecutableIfProgram(const std::filesystem::path& file,
                             const std::filesystem::path& installedName) {
    const std::string name = installedName.filename().string();
    const std::string suffix = ".exe";
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return;
    }
    if (::chmod(file.c_str(), 0755) != 0)
        throwErrno("Set program mode of " + file.string());
}

}  // namespace tl::installer
