/*
 * Turns a Zstandard body into a file of a known size and returns the hash of what was written. A
 * writer is used in the order create, append for the pieces, finish. Small bodies collect in
 * memory and are decoded in finish under a process-wide limit; once a body outgrows that, a
 * decoder starts and later pieces go straight through it. Both ways meet in decode, which keeps
 * the byte count and the last decoder result that finish judges.
 */
#include "engine/zstd_decompress.h"

#include <fstream>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Decoders of gathered bodies at once, in the whole process.
std::counting_semaphore<> gatheredDecoders(4);

}  // namespace

ZstdFileWriter::ZstdFileWriter(std::uint64_t expectedSize, SequentialFile::WriteBack writeBack,
                               std::optional<std::uint64_t> packedSize)
    : expectedSize_(expectedSize),
      packedSize_(packedSize),
      output_(BlockWriter::Hashing::sha256, writeBack) {}

void ZstdFileWriter::create(const std::filesystem::path& destination) {
    destination_ = destination;
    if (!output_.create(destination, expectedSize_))
        throw std::runtime_error(
            withDetail("Could not create the decompressed file", toNarrow(destination.native())));
}

// Pieces of 40 and 20 KiB are gathered; a further 10 KiB would make 70, above the limit of 64, so
// decode starts the stream, feeds it the gathered 60 first and then the 10. From then on nothing
// is gathered.
void ZstdFileWriter::append(std::string_view compressed) {
    if (!stream_ && gathered_.size() + compressed.size() <= kGatheredUpTo) {
        // Grown piece by piece, the block would be reallocated at every doubling, leaving
        // holes among the other transfers' blocks.
        if (gathered_.empty() && packedSize_ && *packedSize_ <= kGatheredUpTo)
            gathered_.reserve(static_cast<std::size_t>(*packedSize_));
        gathered_.append(compressed);
        return;
    }
    decode(compressed);
}

void ZstdFileWriter::decode(std::string_view compressed) {
    if (!stream_) {
        // The stream must exist before the nested call below: that call then skips this branch and
        // only decodes the gathered bytes, which come before the current piece.
        stream_.emplace();
        if (!stream_->valid())
            throw std::runtime_error("Could not start decompression");
        if (!gathered_.empty()) {
            const std::string gathered = std::move(gathered_);
            // A moved-from string has no specified content, and finish takes a non-empty one as a
            // body still to be decoded.
            gathered_ = std::string();
            decode(gathered);
        }
    }
    std::size_t consumed = 0;
    // Decompressed straight into the writer's blocks; a call that filled its room may hold
    // more output even when all input is consumed.
    bool roomFull = false;
    while (consumed < compressed.size() || roomFull) {
        const std::span<char> room = output_.room();
        std::size_t produced = 0;
        lastResult_ = stream_->decompress(compressed.data(), compressed.size(), consumed,
                                          room.data(), room.size(), produced);
        if (ZstdDecompressionStream::isError(lastResult_)) {
            throw std::runtime_error(std::string("Corrupt compressed download: ") +
                                     ZstdDecompressionStream::errorName(lastResult_));
        }
        written_ += produced;
        // Checked before writing, so no more than the declared size ever reaches the disk.
        if (written_ > expectedSize_)
            throw std::runtime_error("Compressed download is too large");
        // A result of 0 means the frame is complete and flushed, so a block filled exactly at its
        // end does not ask for another round.
        roomFull = produced == room.size() && lastResult_ != 0;
        output_.filled(produced);
    }
}

std::string ZstdFileWriter::finish() {
    // Bytes still gathered mean that no decoder was started for this body.
    if (!gathered_.empty()) {
        gatheredDecoders.acquire();
        struct Release {
            ~Release() { gatheredDecoders.release(); }
        } release;
        try {
            // An empty piece is enough: decode starts the stream and feeds it the gathered bytes
            // itself.
            decode({});
        } catch (...) {
            // Catching here destroys the decoder before unwinding releases the permit, so a
            // waiting writer does not start its own beside it.
            stream_.reset();
            throw;
        }
        stream_.reset();  // its memory goes before the next decoder's
    }
    if (output_.finish() != BlockWriter::Outcome::written)
        throw std::runtime_error(
            withDetail("Could not write the decompressed file", toNarrow(destination_.native())));
    // Both tests are needed: a cut body can leave its frame open, and a complete frame can still
    // hold 800 bytes where 1000 were declared.
    if (lastResult_ != 0 || written_ != expectedSize_)
        throw std::runtime_error("Compressed download is incomplete");
    return output_.sha256();
}

// A small file takes the gathered way too, so finish may wait for a decoder permit.
std::string decompressZstdFile(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               std::uint64_t expectedSize) {
    std::ifstream input(source, std::ios::binary);
    if (!input)
        throw std::runtime_error(
            withDetail("Could not open the compressed download", toNarrow(source.native())));
    ZstdFileWriter output(expectedSize, SequentialFile::WriteBack::none);
    output.create(destination);
    std::vector<char> in(ZstdDecompressionStream::inSize());
    while (input) {
        input.read(in.data(), static_cast<std::streamsize>(in.size()));
        // The last read usually comes up short and fails the stream, yet its bytes count, so
        // gcount is appended before the loop tests the stream again. An empty last piece does no
        // harm.
        output.append({in.data(), static_cast<std::size_t>(input.gcount())});
    }
    return output.finish();
}

}  // namespace tl::installer
