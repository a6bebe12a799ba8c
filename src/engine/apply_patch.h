#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tl::installer {

// Applies the Zstandard patch file `patch` to `base`, writing the result as a new file
// `destination` of exactly `expectedSize` bytes; never writes past that size. Base and
// result are mapped, so memory stays bounded for files of any size. Returns the SHA-256
// (lower-case hex) of the result. Throws runtime errors: "Could not open the patch",
// "Corrupt patch: " + the library's error name, "Patch has data after its frame",
// "Patch is incomplete", or the system errors of the mapping.
std::string applyZstdPatch(const std::filesystem::path& patch, const std::filesystem::path& base,
                           const std::filesystem::path& destination, std::uint64_t expectedSize);

}  // namespace tl::installer
