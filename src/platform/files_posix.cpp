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

std::filesystem::path parentOf(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes a rename in `folder` durable.
void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("Rename failed");
}

}  // namespace

void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target) {
    {
        FileDescriptor fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("Rename failed");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno("Rename failed");
    syncFolder(parentOf(target));
}

void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target) {
    {
        // One syncfs instead of an fsync per file: the whole build is on disk before its
        // folder gets the name that makes it visible.
        FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::syncfs(fd.get()) != 0) throwErrno("Rename failed");
    }
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno("Rename failed");
    }
    syncFolder(parentOf(target));
}

void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error == std::errc::cross_device_link) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(from);
        return;
    }
    if (error) throw std::filesystem::filesystem_error("rename", from, to, error);
}

void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error) noexcept {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

void markExecutableIfProgram(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::string suffix = ".exe";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return;
    }
    if (::chmod(file.c_str(), 0755) != 0) throwErrno("Set program mode of " + file.string());
}

}  // namespace tl::installer
