/*
 * Holds three inheritable Windows handles open, one to a file and two to the ends of a pipe, so
 * that a test can tell whether a child process received them. The constructor opens them, the
 * argument text passes their numbers to the child, and the destructor closes them.
 */
#include "support/leakable_handles.h"

#include <stdexcept>

#include <windows.h>

namespace tl::installer::testing {
namespace {

HANDLE handleOf(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

LeakableHandles::LeakableHandles(const std::filesystem::path& folder) {
    // TRUE marks the handles as inheritable; without it an ordinary child start would not pass
    // them on, and the test would prove nothing.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file =
        CreateFileW((folder / "held-file.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (file == INVALID_HANDLE_VALUE || !CreatePipe(&read, &write, &inheritable, 0))
        throw std::runtime_error("open the leakable handles");
    file_ = reinterpret_cast<std::intptr_t>(file);
    pipeRead_ = reinterpret_cast<std::intptr_t>(read);
    pipeWrite_ = reinterpret_cast<std::intptr_t>(write);
}

LeakableHandles::~LeakableHandles() {
    for (const auto handle : {file_, pipeRead_, pipeWrite_})
        CloseHandle(handleOf(handle));
}

std::string LeakableHandles::childArguments() const {
    // An inherited handle has the same value in the child as here, so plain decimal numbers are
    // enough to look it up there.
    return "--list-handles " + std::to_string(file_) + " " + std::to_string(pipeRead_) + " " +
           std::to_string(pipeWrite_);
}

// Our standard output reaches the child as it is. A handle value of ours may name some
// handle of the child's own: the test looks at the kinds and paths, not at the count.
std::vector<std::string> LeakableHandles::heldByAChildThatHoldsNone() const {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    switch (GetFileType(output)) {
        case FILE_TYPE_PIPE:
            return {"standard output: pipe"};
        case FILE_TYPE_DISK:
            return {"standard output: file"};
        case FILE_TYPE_CHAR:
            return {"standard output: character device"};
        default:
            return {"standard output: none"};
    }
}

bool LeakableHandles::pipeReceivedAnything() {
    DWORD available = 0;
    // Peeking reports the byte count without blocking or removing data; a failed peek counts as
    // nothing received.
    return PeekNamedPipe(handleOf(pipeRead_), nullptr, 0, nullptr, &available, nullptr) &&
           available > 0;
}

}  // namespace tl::installer::testing
