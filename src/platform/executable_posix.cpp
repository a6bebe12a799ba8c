/*
 * Finds the running program by reading the link /proc/self/exe.
 */
#include "platform/executable.h"

#include <vector>

#include <unistd.h>

namespace tl::installer {

std::optional<std::filesystem::path> runningExecutablePath() {
    constexpr std::size_t bufferSize = 32768;
    std::vector<char> buffer(bufferSize, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path off without an error, so a count of 32768 is refused; 32767 is the
    // longest accepted.
    if (length <= 0 || static_cast<std::size_t>(length) >= bufferSize)
        return std::nullopt;
    // readlink writes no terminating zero, so the count sets the length.
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

}  // namespace tl::installer
