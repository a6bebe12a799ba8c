#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/sequential_file.h"

namespace tl::installer {

// Decompresses a whole Zstandard file; never writes more than `expectedSize` bytes. Returns
// the SHA-256 (lower-case hex) of the bytes written. A destination that is kept asks for
// early write-back.
std::string decompressZstdFile(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::uint64_t expectedSize,
    SequentialFile::WriteBack writeBack = SequentialFile::WriteBack::none);

}  // namespace tl::installer
