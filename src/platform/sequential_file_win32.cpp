#include "platform/sequential_file.h"

#include <windows.h>

namespace tl::installer {

// Windows starts writing cached pages back by itself and has no call that only starts the
// write-back; early write-back is therefore the ordinary write here.

SequentialFile::~SequentialFile() {
    if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SequentialFile::create(const std::filesystem::path& path, WriteBack writeBack) {
    if (handle_ >= 0) return false;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    writeBack_ = writeBack;
    written_ = handedBack_ = 0;
    return true;
}

bool SequentialFile::write(const void* data, std::size_t size) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD count = 0;
        if (!WriteFile(file, next, chunk, &count, nullptr) || count == 0) return false;
        next += count;
        size -= count;
        written_ += count;
    }
    return true;
}

bool SequentialFile::close() {
    if (handle_ < 0) return false;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    return CloseHandle(file) != 0;
}

}  // namespace tl::installer
