#include "platform/files.h"

#include <system_error>

#include <windows.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

// An open handle of an existing file or folder, for reading its attributes only.
class AttributeHandle {
public:
    explicit AttributeHandle(const std::filesystem::path& path)
        : handle_(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~AttributeHandle() {
        if (valid()) ::CloseHandle(handle_);
    }
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target) {
    if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throwLastWindowsError("Rename failed");
    }
}

void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target) {
    // No replacing and no copying: the target must not exist, and both lie on one volume.
    if (!::MoveFileExW(folder.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        throwLastWindowsError("Rename failed");
    }
}

void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
        throw std::filesystem::filesystem_error("rename", from, to, error);
    }
}

void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error) noexcept {
    error.clear();
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        error.assign(static_cast<int>(::GetLastError()), std::system_category());
    }
}

bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    AttributeHandle first(a);
    AttributeHandle second(b);
    if (!first.valid() || !second.valid()) return false;
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (!::GetFileInformationByHandle(first.get(), &one) ||
        !::GetFileInformationByHandle(second.get(), &other)) {
        return false;
    }
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Windows starts a program by its name alone.
void markExecutableIfProgram(const std::filesystem::path&) {}

}  // namespace tl::installer
