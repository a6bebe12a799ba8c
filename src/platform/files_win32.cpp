/*
 * Does the same file work through the Win32 API, where durability is reached file by file. Content
 * is flushed through a handle with write access, either the one that wrote it or one that
 * flushFile opens again, and the write-through moves then make the new name durable. Because
 * moveFolderWriteThrough flushes no content itself, files below the folder must have been flushed
 * before it is called. Paths are resolved and compared through AttributeHandle, which opens the
 * object itself. Windows error codes are read right after the failing call, before another call
 * can replace them.
 */
#include "platform/files.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <windows.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

// An open handle of an existing file or folder, for reading its attributes only.
class AttributeHandle {
  public:
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Sharing everything,
    // deletion included, keeps this handle from blocking other users of the file. The constructor
    // does not throw; callers must ask valid() first.
    explicit AttributeHandle(const std::filesystem::path& path)
        : handle_(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~AttributeHandle() {
        if (valid())
            ::CloseHandle(handle_);
    }
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null.
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Puts a closed file's content on disk; flushing needs write access to the file.
void flushFile(const std::filesystem::path& file, const std::string& context) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throwLastWindowsError(context);
    const bool flushed = ::FlushFileBuffers(handle) != 0;
    // Saved before CloseHandle, which may overwrite the thread's last error. The value only
    // matters when the flush failed.
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!flushed)
        throw windowsError(error, context);
}

}  // namespace

void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target) {
    // MOVEFILE_WRITE_THROUGH makes the move durable, not the file's content.
    flushFile(temporary, "Rename failed");
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throwLastWindowsError("Rename failed");
    }
}

// Windows has no flush of a whole volume for an ordinary user: every writer of this layer
// (FreshFile::sync, SequentialFile and FileMapping with early write-back, copyToNewFile)
// flushes its file when it is done with it, on the thread that wrote it.
void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target) {
    // No replacing and no copying: the target must not exist, and both lie on one volume.
    if (!::MoveFileExW(folder.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        throwLastWindowsError("Rename failed");
    }
}

void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MOVEFILE_COPY_ALLOWED lets the system copy and delete when the paths lie on different
    // volumes. Nothing is flushed here, so this move promises no durability.
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
        throw std::filesystem::filesystem_error("rename", from, to, error);
    }
}

namespace {

// The final path of an existing file or folder, through every reparse point, in the form
// "C:\\folder" or "\\\\server\\share\\folder".
std::filesystem::path finalPathOf(const std::filesystem::path& existing) {
    AttributeHandle handle(existing);
    if (!handle.valid()) {
        const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
        throw std::filesystem::filesystem_error("weakly_canonical", existing, error);
    }
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small, the returned length includes the terminating null; on
        // success it does not. A path of 300 characters first returns 301, the buffer grows from
        // 260 to 301, and the second call returns 300, which is below the size and ends the loop.
        const DWORD length =
            ::GetFinalPathNameByHandleW(handle.get(), text.data(), static_cast<DWORD>(text.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
            throw std::filesystem::filesystem_error("weakly_canonical", existing, error);
        }
        if (length < text.size()) {
            text.resize(length);
            break;
        }
        text.resize(length);
    }
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view local = L"\\\\?\\";
    // The longer prefix is tested first, because the shorter one also begins every UNC form.
    // "\\?\UNC\server\share\a" becomes "\\server\share\a", and "\\?\C:\a" becomes "C:\a".
    if (text.starts_with(unc))
        return L"\\\\" + text.substr(unc.size());
    if (text.starts_with(local))
        return text.substr(local.size());
    return text;
}

}  // namespace

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    // Windows itself takes ".." and "." by the letters, before any link is followed.
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error)
        throw std::filesystem::filesystem_error("weakly_canonical", path, error);
    std::filesystem::path existing = absolute;
    std::filesystem::path rest;
    // Moves missing trailing names from `existing` to `rest` until something can be queried. For
    // "C:\a\b\c" with only "C:\a" present, `rest` becomes "c", then "b\c", and only "C:\a" is
    // resolved through its links.
    while (::GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Not even the root can be queried, so there is no link to resolve and the normalized
        // absolute path is the answer.
        if (existing == existing.root_path() || !existing.has_relative_path())
            return absolute;
        // Joining a name with an empty path would append a separator, hence the separate first
        // case.
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    auto resolved = finalPathOf(existing);
    if (!rest.empty())
        resolved /= rest;
    return resolved.lexically_normal();
}

// Two paths name one object when volume serial number and both halves of the file index agree.
// Both handles stay open during the comparison, since an index may be reused once its file is
// gone. A path that cannot be opened or queried counts as different.
bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    AttributeHandle first(a);
    AttributeHandle second(b);
    if (!first.valid() || !second.valid())
        return false;
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (!::GetFileInformationByHandle(first.get(), &one) ||
        !::GetFileInformationByHandle(second.get(), &other)) {
        return false;
    }
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

struct FreshFile::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string context;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
    }
};

// Deleting first means that the new file takes over neither attributes nor content from the old
// one. While it is open, others may read, rename or delete it, but not open it for writing.
FreshFile::FreshFile(const std::filesystem::path& path, std::string failureContext)
    : handle_(std::make_unique<Handle>()) {
    handle_->context = std::move(failureContext);
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        throwLastWindowsError(handle_->context);
    }
    // CREATE_NEW: should anything take the name again in between, the open fails instead.
    handle_->file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_->file == INVALID_HANDLE_VALUE)
        throwLastWindowsError(handle_->context);
}

FreshFile::~FreshFile() = default;

void FreshFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so one call gets at most 1 GiB: 2.5 GiB go out as 1, 1
        // and 0.5. A plain cast would turn exactly 4 GiB into 0.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_->file, bytes.data(), piece, &written, nullptr)) {
            throwLastWindowsError(handle_->context);
        }
        // Success without progress would repeat forever, so it is treated as a write fault.
        if (written == 0)
            throw windowsError(ERROR_WRITE_FAULT, handle_->context);
        bytes.remove_prefix(written);
    }
}

// Windows files have no mode bits; what starts a program is its name.
void FreshFile::setMode(std::filesystem::perms) {}

void FreshFile::sync() {
    if (!::FlushFileBuffers(handle_->file))
        throwLastWindowsError(handle_->context);
}

void FreshFile::close() {
    const HANDLE file = handle_->file;
    // Cleared first, so that ~Handle does not close the handle again, even when the close below
    // throws.
    handle_->file = INVALID_HANDLE_VALUE;
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file))
        throwLastWindowsError(handle_->context);
}

// Windows' lazy writer starts on its own; a flush here would wait for the disk.
void startWriteBack(const std::filesystem::path&) noexcept {}

void syncFile(const std::filesystem::path& file) {
    flushFile(file, "Flush " + file.string());
}

void copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS)) {
        const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
        throw std::filesystem::filesystem_error("copy_file", from, to, error);
    }
    // The flush belongs to the copy for callers: its failure keeps its code but is rethrown as the
    // same "copy_file" error, with both paths, that a failed copy gives.
    try {
        flushFile(to, "Flush " + to.string());
    } catch (const std::system_error& failure) {
        throw std::filesystem::filesystem_error("copy_file", from, to, failure.code());
    }
}

// `from` only appears in errors; the content comes from `bytes`. An existing `to` fails because of
// CREATE_NEW, and share mode 0 keeps others from opening the file until it is closed.
void copyBytesToNewFile(std::string_view bytes, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
    const auto failed = [&](DWORD code) {
        return std::filesystem::filesystem_error(
            "copy_file", from, to, std::error_code(static_cast<int>(code), std::system_category()));
    };
    const HANDLE file = ::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw failed(::GetLastError());
    // Holds the first failure. Nothing throws before CloseHandle, because the raw handle has no
    // owner that would close it; later steps run or report only while this is still ERROR_SUCCESS.
    DWORD error = ERROR_SUCCESS;
    while (!bytes.empty() && error == ERROR_SUCCESS) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
            error = ::GetLastError();
        else if (written == 0)
            error = ERROR_WRITE_FAULT;
        else
            bytes.remove_prefix(written);
    }
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(file))
        error = ::GetLastError();
    if (!::CloseHandle(file) && error == ERROR_SUCCESS)
        error = ::GetLastError();
    if (error != ERROR_SUCCESS)
        throw failed(error);
}

// Windows starts a program by its name alone.
void markExecutableIfProgram(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace tl::installer
