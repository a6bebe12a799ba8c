#include "engine/zstd_decompress.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/block_writer.h"
#include "platform/zstd_stream.h"

namespace tl::installer {

std::string decompressZstdFile(const std::filesystem::path& source,
                               const std::filesystem::path& destination, std::uint64_t expectedSize,
                               SequentialFile::WriteBack writeBack) {
    std::ifstream input(source, std::ios::binary);
    if (!input)
        throw std::runtime_error("Could not open the compressed download");
    BlockWriter output(BlockWriter::Hashing::sha256, writeBack);
    if (!output.create(destination, expectedSize))
        throw std::runtime_error("Could not create the decompressed file");
    ZstdDecompressionStream stream;
    if (!stream.valid())
        throw std::runtime_error("Could not start decompression");

    std::vector<char> in(ZstdDecompressionStream::inSize());
    std::uint64_t written = 0;
    // Not 0 until the library reports a complete frame, so empty input is never complete.
    std::size_t lastResult = 1;

    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        std::size_t consumed = 0;
        // Decompressed straight into the writer's blocks; a call that filled its room may
        // hold more output even when all input is consumed.
        bool roomFull = false;
        while (consumed < count || roomFull) {
            const std::span<char> room = output.room();
            std::size_t produced = 0;
            lastResult =
                stream.decompress(in.data(), count, consumed, room.data(), room.size(), produced);
            if (ZstdDecompressionStream::isError(lastResult)) {
                throw std::runtime_error(std::string("Corrupt compressed download: ") +
                                         ZstdDecompressionStream::errorName(lastResult));
            }
            written += produced;
            // Checked before writing, so no more than the declared size ever reaches the disk.
            if (written > expectedSize)
                throw std::runtime_error("Compressed download is too large");
            roomFull = produced == room.size() && lastResult != 0;
            output.filled(produced);
        }
    }

    if (output.finish() != BlockWriter::Outcome::written)
        throw std::runtime_error("Could not write the decompressed file");
    if (lastResult != 0 || written != expectedSize) {
        throw std::runtime_error("Compressed download is incomplete");
    }
    return output.sha256();
}

}  // namespace tl::installer
