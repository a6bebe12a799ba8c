#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tl::installer {

// A Zstandard window reaches back 2 GiB at most, so a patch whose base and file together are
// larger is made in segments: segment k of the file, `segment` bytes from k * segment on, is
// one frame that refers back into the base from half a segment before the same offset to half
// a segment after its end. Content that moved by less than half a segment is still found.
struct PatchSegment {
    std::uint64_t baseBegin = 0, baseEnd = 0;      // the part of the base it refers to
    std::uint64_t outputBegin = 0, outputEnd = 0;  // the part of the file it makes
};

// The segment length for a base and a file of these sizes: 0 when one frame covers them.
std::uint64_t patchSegmentSize(std::uint64_t baseSize, std::uint64_t outputSize);

// The segments of a file of `outputSize` bytes patched from a base of `baseSize` bytes.
std::vector<PatchSegment> patchSegments(std::uint64_t segment, std::uint64_t baseSize,
                                        std::uint64_t outputSize);

// Applies the Zstandard patch file `patch` to `base`, writing the result as a new file
// `destination` of exactly `expectedSize` bytes; never writes past that size. `segment` is 0
// for a patch of one frame, or the segment length of a patch in segments. Base and result are
// mapped, and each frame is decoded straight into the result, so memory stays bounded for
// files of any size. Returns the SHA-256 (lower-case hex) of the result. Throws runtime
// errors: "Could not open the patch", "Corrupt patch: " + the library's error name, "Patch has
// data after its frame", "Patch is incomplete", or the system errors of the mapping.
std::string applyZstdPatch(const std::filesystem::path& patch, const std::filesystem::path& base,
                           const std::filesystem::path& destination, std::uint64_t expectedSize,
                           std::uint64_t segment = 0);

}  // namespace tl::installer
