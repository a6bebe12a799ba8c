/*
 * Separates a missing path from one that cannot be examined: the first returns false, the second
 * throws.
 */
#include "state/file_status.h"

#include <system_error>

namespace tl::installer {

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    const bool found = std::filesystem::exists(path, error);
    if (error) throw std::filesystem::filesystem_error("exists", path, error);
    return found;
}

}  // namespace tl::installer
