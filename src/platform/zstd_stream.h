#pragma once

#include <cstddef>

namespace tl::installer {

// One Zstandard decompression stream, freed with its owner. The decompression algorithm
// (buffers, limits, messages) belongs to its caller; this is only the library.
class ZstdDecompressionStream {
  public:
    ZstdDecompressionStream();  // used as created; valid() tells whether the library gave one
    ~ZstdDecompressionStream();
    ZstdDecompressionStream(const ZstdDecompressionStream&) = delete;
    ZstdDecompressionStream& operator=(const ZstdDecompressionStream&) = delete;

    bool valid() const { return stream_ != nullptr; }

    // The library's recommended input buffer size.
    static std::size_t inSize();

    // One library step: consumes from input[inputPos..inputSize), produces into
    // output[outputPos..outputSize), advancing both positions. Returns the library's
    // result: 0 when a frame is complete and flushed, an error code, or a size hint.
    std::size_t decompress(const void* input, std::size_t inputSize, std::size_t& inputPos,
                           void* output, std::size_t outputSize, std::size_t& outputPos);

    static bool isError(std::size_t result);
    static const char* errorName(std::size_t result);

  private:
    void* stream_;
};

}  // namespace tl::installer
