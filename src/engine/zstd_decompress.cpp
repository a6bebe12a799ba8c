#include "engine/zstd_decompress.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/zstd_stream.h"

namespace tl::installer {

void decompressZstdFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, std::uint64_t expectedSize) {
    std::ifstream input(source, std::ios::binary);
    if (!input) throw std::runtime_error("Could not open the compressed download");
    std::ofstream output(destination, std::ios::binary | std::ios::trunc);
    if (!output) throw std::runtime_error("Could not create the decompressed file");
    ZstdDecompressionStream stream;
    if (!stream.valid()) throw std::runtime_error("Could not start decompression");

    std::vector<char> in(ZstdDecompressionStream::inSize());
    std::vector<char> out(ZstdDecompressionStream::outSize());
    std::uint64_t written = 0;
    // Not 0 until the library reports a complete frame, so empty input is never complete.
    std::size_t lastResult = 1;

    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        std::size_t consumed = 0;
        while (consumed < count) {
            std::size_t produced = 0;
            lastResult = stream.decompress(in.data(), count, consumed, out.data(), out.size(), produced);
            if (ZstdDecompressionStream::isError(lastResult)) {
                throw std::runtime_error(std::string("Corrupt compressed download: ") +
                                         ZstdDecompressionStream::errorName(lastResult));
            }
            written += produced;
            // Checked before writing, so no more than the declared size ever reaches the disk.
            if (written > expectedSize) throw std::runtime_error("Compressed download is too large");
            output.write(out.data(), static_cast<std::streamsize>(produced));
        }
    }

    output.flush();
    if (!output) throw std::runtime_error("Could not write the decompressed file");
    if (lastResult != 0 || written != expectedSize) {
        throw std::runtime_error("Compressed download is incomplete");
    }
}

}  // namespace tl::installer
