/*
 * Wraps a Zstandard decompression stream in single steps that carry positions in and out. The
 * caller checks valid() before the first step, repeats decompress and tests each result with
 * isError.
 */
#include "platform/zstd_stream.h"

#include <zstd.h>

namespace tl::installer {

ZstdDecompressionStream::ZstdDecompressionStream() : stream_(ZSTD_createDStream()) {}

ZstdDecompressionStream::~ZstdDecompressionStream() {
    // Freeing null is allowed, so a stream that was not created needs no test.
    ZSTD_freeDStream(static_cast<ZSTD_DStream*>(stream_));
}

std::size_t ZstdDecompressionStream::inSize() {
    return ZSTD_DStreamInSize();
}

std::size_t ZstdDecompressionStream::decompress(const void* input, std::size_t inputSize,
                                                std::size_t& inputPos, void* output,
                                                std::size_t outputSize, std::size_t& outputPos) {
    // Starting from the caller's positions lets a call go on where the last one stopped, behind
    // the output already written.
    ZSTD_inBuffer in{input, inputSize, inputPos};
    ZSTD_outBuffer out{output, outputSize, outputPos};
    const std::size_t result =
        ZSTD_decompressStream(static_cast<ZSTD_DStream*>(stream_), &out, &in);
    inputPos = in.pos;
    outputPos = out.pos;
    return result;
}

bool ZstdDecompressionStream::isError(std::size_t result) {
    return ZSTD_isError(result) != 0;
}

const char* ZstdDecompressionStream::errorName(std::size_t result) {
    return ZSTD_getErrorName(result);
}

}  // namespace tl::installer
