#include "platform/zstd_stream.h"

#include <utility>

#include <zstd.h>

namespace tl::installer {
namespace {

// A stream is some 100 KiB, zeroed when it is made, and a worker decodes one small file after
// another: each thread keeps its last stream for its next file. One that grew for a large
// window is freed.
constexpr std::size_t kMostKeptStreamBytes = 512 * 1024;

struct KeptStream {
    ZSTD_DStream* stream = nullptr;
    ~KeptStream() { ZSTD_freeDStream(stream); }
};
thread_local KeptStream kept;

}  // namespace

ZstdDecompressionStream::ZstdDecompressionStream() : stream_(std::exchange(kept.stream, nullptr)) {
    if (stream_ == nullptr)
        stream_ = ZSTD_createDStream();
}

ZstdDecompressionStream::~ZstdDecompressionStream() {
    auto* stream = static_cast<ZSTD_DStream*>(stream_);
    if (stream != nullptr && kept.stream == nullptr &&
        ZSTD_sizeof_DStream(stream) <= kMostKeptStreamBytes &&
        ZSTD_isError(ZSTD_DCtx_reset(stream, ZSTD_reset_session_and_parameters)) == 0) {
        kept.stream = stream;
        return;
    }
    ZSTD_freeDStream(stream);
}

std::size_t ZstdDecompressionStream::inSize() {
    return ZSTD_DStreamInSize();
}

std::size_t ZstdDecompressionStream::decompress(const void* input, std::size_t inputSize,
                                                std::size_t& inputPos, void* output,
                                                std::size_t outputSize, std::size_t& outputPos) {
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
