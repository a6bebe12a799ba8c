#pragma once

#include <cstdint>
#include <filesystem>

namespace tl::installer {

// Decompresses a whole Zstandard file; never writes more than `expectedSize` bytes.
void decompressZstdFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, std::uint64_t expectedSize);

}  // namespace tl::installer
