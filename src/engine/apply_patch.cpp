#include "engine/apply_patch.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/sha256.h"
#include "platform/zstd_patch.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Resident pages of base and result are handed back to the file cache after every this
// many bytes of output, which bounds the process's memory for files of any size. Small
// input blocks keep the output of one library step, and so the pages between two
// hand-backs, small: a patch of a slightly changed file makes megabytes from a few KiB.
constexpr std::size_t kResidentLimit = 2 << 20;
constexpr std::size_t kInputBlock = 32 << 10;

// What one frame's window may cover (the format's largest window), and the segment of a
// patch beyond it: a segment and its base reach 1.5 GiB.
constexpr std::uint64_t kMostPatchWindow = std::uint64_t{1} << 31;
constexpr std::uint64_t kPatchSegment = std::uint64_t{512} << 20;

}  // namespace

std::uint64_t patchSegmentSize(std::uint64_t baseSize, std::uint64_t outputSize) {
    if (baseSize + outputSize <= kMostPatchWindow)
        return 0;
    return kPatchSegment;
}

std::vector<PatchSegment> patchSegments(std::uint64_t segment, std::uint64_t baseSize,
                                        std::uint64_t outputSize) {
    if (segment == 0)
        return {{0, baseSize, 0, outputSize}};
    std::vector<PatchSegment> segments;
    for (std::uint64_t begin = 0; begin < outputSize || begin == 0; begin += segment) {
        const std::uint64_t end = std::min(outputSize, begin + segment);
        const std::uint64_t margin = segment / 2;
        segments.push_back({std::min(baseSize, begin > margin ? begin - margin : 0),
                            std::min(baseSize, end + margin), begin, end});
        if (end == outputSize)
            break;
    }
    return segments;
}

std::string applyZstdPatch(const std::filesystem::path& patch, const std::filesystem::path& base,
                           const std::filesystem::path& destination, std::uint64_t expectedSize,
                           std::uint64_t segment) {
    std::ifstream input(patch, std::ios::binary);
    if (!input)
        throw std::runtime_error(withDetail("Could not open the patch", toNarrow(patch.native())));
    FileMapping baseFile = FileMapping::openReadOnly(base);
    FileMapping result = FileMapping::createWritable(destination, expectedSize);
    const auto segments = patchSegments(segment, baseFile.size(), expectedSize);
    std::size_t current = 0;
    auto decoderFor = [&](const PatchSegment& part) {
        return std::make_unique<ZstdPatchDecoder>(
            baseFile.data() + part.baseBegin, part.baseEnd - part.baseBegin,
            result.writableData() + part.outputBegin, part.outputEnd - part.outputBegin);
    };
    auto decoder = decoderFor(segments[0]);

    std::vector<char> in(kInputBlock);
    Sha256 sha;
    std::uint64_t hashed = 0, released = 0;
    // Not 0 until the library reports a complete frame, so empty input is never complete.
    std::size_t lastResult = 1;
    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        std::size_t consumed = 0;
        while (consumed < count) {
            if (lastResult == 0) {
                if (current + 1 == segments.size())
                    throw std::runtime_error("Patch has data after its frame");
                // Each segment's frame makes exactly its segment; the next starts afresh.
                const auto& part = segments[current];
                if (decoder->written() != part.outputEnd - part.outputBegin)
                    throw std::runtime_error("Patch is incomplete");
                decoder = decoderFor(segments[++current]);
            }
            lastResult = decoder->decode(in.data(), count, consumed);
            if (ZstdPatchDecoder::isError(lastResult)) {
                throw std::runtime_error(std::string("Corrupt patch: ") +
                                         ZstdPatchDecoder::errorName(lastResult));
            }
            // Hashed while the new bytes are still in the cache.
            const std::uint64_t made = segments[current].outputBegin + decoder->written();
            sha.update(result.data() + hashed, made - hashed);
            hashed = made;
            if (hashed - released >= kResidentLimit) {
                baseFile.releaseResident();
                result.releaseResident();
                result.startWriteBack(released, hashed - released);
                released = hashed;
            }
        }
    }
    if (input.bad())
        throw std::runtime_error(withDetail("Could not open the patch", toNarrow(patch.native())));
    if (lastResult != 0 || current + 1 != segments.size() || hashed != expectedSize)
        throw std::runtime_error("Patch is incomplete");
    result.finishWriting();
    const auto digest = sha.finish();
    return toHex(digest.data(), digest.size());
}

}  // namespace tl::installer
