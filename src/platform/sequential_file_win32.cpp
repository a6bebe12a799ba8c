#include "platform/sequential_file.h"

#include <algorithm>

#include <windows.h>

namespace tl::installer {
namespace {

HANDLE handleOf(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

SequentialFile::~SequentialFile() {
    if (handle_ >= 0)
        ::CloseHandle(handleOf(handle_));
}

// The system's lazy writer already writes a sequential file out behind its writer. Early
// write-back marks a file of a build, which must be on disk before its folder gets its name:
// Windows has no sync of a whole volume, so such a file is flushed as it is closed, on the
// thread that wrote it and beside the other transfers.
bool SequentialFile::create(const std::filesystem::path& path, WriteBack writeBack) {
    if (handle_ >= 0)
        return false;
    const HANDLE file = ::CreateFileW(
        path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    writeBack_ = writeBack;
    written_ = handedBack_ = 0;
    return true;
}

bool SequentialFile::write(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD count = 0;
        if (!::WriteFile(handleOf(handle_), next, piece, &count, nullptr) || count == 0) {
            return false;
        }
        next += count;
        size -= count;
        written_ += count;
    }
    return true;
}

bool SequentialFile::close() {
    if (handle_ < 0)
        return false;
    const HANDLE file = handleOf(handle_);
    handle_ = -1;
    const bool flushed = writeBack_ != WriteBack::early || ::FlushFileBuffers(file) != 0;
    return ::CloseHandle(file) != 0 && flushed;
}

}  // namespace tl::installer
