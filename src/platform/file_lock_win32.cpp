#include "platform/file_lock.h"

#include <string>

#include <windows.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

// A lock on the file's whole range; it belongs to the handle, so two handles of one
// process conflict as well, and it ends when the handle is closed.
HANDLE openLockFile(const std::filesystem::path& file) {
    // Not inheritable: a started program must not carry the lock on.
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throwLastWindowsError("Lock " + file.string());
    return handle;
}

bool lock(HANDLE handle, DWORD flags) {
    OVERLAPPED start{};
    return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &start) !=
           0;
}

}  // namespace

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& file) {
    auto handle = std::make_unique<Handle>();
    handle->file = openLockFile(file);
    if (!lock(handle->file, LOCKFILE_FAIL_IMMEDIATELY)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION)
            return std::nullopt;
        throwLastWindowsError("Lock " + file.string());
    }
    return FileLock(std::move(handle));
}

FileLock FileLock::acquire(const std::filesystem::path& file) {
    auto handle = std::make_unique<Handle>();
    handle->file = openLockFile(file);
    if (!lock(handle->file, 0))
        throwLastWindowsError("Lock " + file.string());
    return FileLock(std::move(handle));
}

}  // namespace tl::installer
