#include "platform/file_mapping.h"

#include <algorithm>
#include <limits>

#include <windows.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

std::size_t mappableSize(std::uint64_t size) {
    if (size > std::numeric_limits<std::size_t>::max())
        throw windowsError(ERROR_FILE_TOO_LARGE, "Map file");
    return static_cast<std::size_t>(size);
}

// An empty file has no pages to map; it is represented by no address at all. The view
// keeps the file and its mapping object alive after their handles are closed.
void* mapWhole(HANDLE file, std::size_t size, bool writable) {
    if (size == 0)
        return nullptr;
    const OwnedHandle mapping(::CreateFileMappingW(
        file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid())
        throwLastWindowsError("Map file");
    void* address =
        ::MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
    if (address == nullptr)
        throwLastWindowsError("Map file");
    return address;
}

}  // namespace

FileMapping FileMapping::openReadOnly(const std::filesystem::path& file) {
    const OwnedHandle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        throwLastWindowsError("Open file for mapping");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle.get(), &size))
        throwLastWindowsError("Open file for mapping");
    const std::size_t length = mappableSize(static_cast<std::uint64_t>(size.QuadPart));
    return FileMapping(mapWhole(handle.get(), length, false), length, -1);
}

FileMapping FileMapping::createWritable(const std::filesystem::path& file, std::uint64_t size) {
    const std::size_t length = mappableSize(size);
    if (!::DeleteFileW(file.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        throwLastWindowsError("Create mapped file");
    }
    OwnedHandle handle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        throwLastWindowsError("Create mapped file");
    if (length != 0) {
        // Setting the end allocates the space, so a full disk fails here and not at a write
        // through the mapping.
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(length);
        if (!::SetFilePointerEx(handle.get(), end, nullptr, FILE_BEGIN) ||
            !::SetEndOfFile(handle.get())) {
            throwLastWindowsError("Reserve mapped file");
        }
    }
    // Kept open for the flush at the end of the writing.
    const HANDLE kept = handle.release();
    try {
        return FileMapping(mapWhole(kept, length, true), length,
                           reinterpret_cast<std::intptr_t>(kept));
    } catch (...) {
        ::CloseHandle(kept);
        throw;
    }
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(other.address_), size_(other.size_), file_(other.file_) {
    other.address_ = nullptr;
    other.size_ = 0;
    other.file_ = -1;
}

FileMapping::~FileMapping() {
    if (address_ != nullptr)
        ::UnmapViewOfFile(address_);
    if (file_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(file_));
}

void FileMapping::finishWriting() {
    if (address_ != nullptr && !::FlushViewOfFile(address_, 0))
        throwLastWindowsError("Flush mapped file");
    if (file_ != -1 && !::FlushFileBuffers(reinterpret_cast<HANDLE>(file_)))
        throwLastWindowsError("Flush mapped file");
}

void FileMapping::releaseResident() noexcept {
    // Unlocking pages that are not locked takes them out of the working set; dirty ones stay
    // in the file cache and are written back as usual.
    if (address_ != nullptr)
        ::VirtualUnlock(address_, size_);
}

void FileMapping::startWriteBack(std::size_t, std::size_t) noexcept {
    // The cache manager's lazy writer already writes pages behind once they leave the
    // working set; the sync before a build becomes visible waits for the rest.
}

}  // namespace tl::installer
