#include "engine/apply_patch.h"

#include <fstream>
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

}  // namespace

std::string applyZstdPatch(const std::filesystem::path& patch, const std::filesystem::path& base,
                           const std::filesystem::path& destination, std::uint64_t expectedSize) {
    std::ifstream input(patch, std::ios::binary);
    if (!input)
        throw std::runtime_error(withDetail("Could not open the patch", toNarrow(patch.native())));
    FileMapping baseFile = FileMapping::openReadOnly(base);
    FileMapping result = FileMapping::createWritable(destination, expectedSize);
    ZstdPatchDecoder decoder(baseFile.data(), baseFile.size(), result.writableData(),
                             result.size());

    std::vector<char> in(kInputBlock);
    Sha256 sha;
    std::size_t hashed = 0, released = 0;
    // Not 0 until the library reports a complete frame, so empty input is never complete.
    std::size_t lastResult = 1;
    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        std::size_t consumed = 0;
        while (consumed < count) {
            if (lastResult == 0)
                throw std::runtime_error("Patch has data after its frame");
            lastResult = decoder.decode(in.data(), count, consumed);
            if (ZstdPatchDecoder::isError(lastResult)) {
                throw std::runtime_error(std::string("Corrupt patch: ") +
                                         ZstdPatchDecoder::errorName(lastResult));
            }
            // Hashed while the new bytes are still in the cache.
            sha.update(result.data() + hashed, decoder.written() - hashed);
            hashed = decoder.written();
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
    if (lastResult != 0 || decoder.written() != expectedSize)
        throw std::runtime_error("Patch is incomplete");
    const auto digest = sha.finish();
    return toHex(digest.data(), digest.size());
}

}  // namespace tl::installer
