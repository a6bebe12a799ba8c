#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/block_writer.h"
#include "platform/sequential_file.h"
#include "platform/zstd_stream.h"

namespace tl::installer {

// Decompresses Zstandard data that arrives in pieces of any size straight into a new file,
// hashing exactly the bytes it writes; never writes more than `expectedSize` bytes. Errors are
// runtime errors with the messages of decompressZstdFile.
class ZstdFileWriter {
  public:
    // A compressed body up to this size is gathered and decoded once it is complete, by one
    // of a few decoders at a time: many small transfers at once then hold their compressed
    // bytes, not a decoder and its buffers each. A larger one is decoded as it arrives.
    static constexpr std::uint64_t kGatheredUpTo = 64u << 10;

    // `packedSize`, where known, lets a gathered body take one block of its own size.
    ZstdFileWriter(std::uint64_t expectedSize, SequentialFile::WriteBack writeBack,
                   std::optional<std::uint64_t> packedSize = std::nullopt);

    // Creates or truncates the file; throws "Could not create the decompressed file" or
    // "Could not start decompression".
    void create(const std::filesystem::path& destination);
    void append(std::string_view compressed);
    // Writes what is left and closes the file; returns the SHA-256 (lower-case hex) of its
    // content.
    std::string finish();

  private:
    void decode(std::string_view compressed);

    const std::uint64_t expectedSize_;
    const std::optional<std::uint64_t> packedSize_;
    std::filesystem::path destination_;  // named in failures
    BlockWriter output_;
    std::string gathered_;
    std::optional<ZstdDecompressionStream> stream_;
    std::uint64_t written_ = 0;
    // Not 0 until the library reports a complete frame, so empty input is never complete.
    std::size_t lastResult_ = 1;
};

// Decompresses a whole Zstandard file; never writes more than `expectedSize` bytes. Returns
// the SHA-256 (lower-case hex) of the bytes written.
std::string decompressZstdFile(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               std::uint64_t expectedSize);

}  // namespace tl::installer
