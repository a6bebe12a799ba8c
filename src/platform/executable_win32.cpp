#include "platform/executable.h"

#include <vector>

#include <windows.h>

namespace tl::installer {

std::optional<std::filesystem::path> runningExecutablePath() {
    constexpr DWORD bufferSize = 32768;
    std::vector<wchar_t> buffer(bufferSize, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), bufferSize);
    // A result that fills the buffer is a cut-off name.
    if (length == 0 || length >= bufferSize)
        return std::nullopt;
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

}  // namespace tl::installer
