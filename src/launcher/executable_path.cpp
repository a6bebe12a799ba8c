/*
 * Turns the platform's optional path of the running executable into a plain one, throwing when
 * there is none.
 */
#include "launcher/executable_path.h"

#include <stdexcept>

#include "platform/executable.h"

namespace tl::installer {

std::filesystem::path executablePath() {
    auto path = runningExecutablePath();
    if (!path)
        throw std::runtime_error("Cannot locate the executable.");
    return std::move(*path);
}

}  // namespace tl::installer
