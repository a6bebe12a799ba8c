#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tl::installer {

// Zstandard frames whose matches reach back into a base that both sides already hold (the
// library's prefix mode, the format of `zstd --patch-from`): a changed file travels as the
// difference from its earlier version. Only the library; buffers, limits and messages
// belong to the callers. Library failures throw runtime errors
// "Zstandard patching failed: " + the library's error name.

// Decodes one frame straight into the caller's output, which must stay in place until the
// frame is done; nothing of the base or the output is copied, so memory does not grow with
// the window, and no byte is written past the output's end.
class ZstdPatchDecoder {
  public:
    ZstdPatchDecoder(const std::uint8_t* base, std::size_t baseSize, std::uint8_t* output,
                     std::size_t outputSize);
    ~ZstdPatchDecoder();
    ZstdPatchDecoder(const ZstdPatchDecoder&) = delete;
    ZstdPatchDecoder& operator=(const ZstdPatchDecoder&) = delete;

    // One library step over input[inputPos..inputSize), advancing inputPos. Returns the
    // library's result: 0 once the frame is complete, an error code, or a size hint.
    std::size_t decode(const void* input, std::size_t inputSize, std::size_t& inputPos);
    // The bytes of output produced so far.
    std::size_t written() const { return written_; }

    static bool isError(std::size_t result);
    static const char* errorName(std::size_t result);

  private:
    void* context_;
    std::uint8_t* output_;
    std::size_t outputSize_;
    std::size_t written_ = 0;
};

// Makes such frames: one frame per file, long-distance matching on and a window that covers
// the base and the file, with the content size and a checksum in the frame. The context is
// kept from one file to the next.
class ZstdPatchEncoder {
  public:
    explicit ZstdPatchEncoder(int level);
    ~ZstdPatchEncoder();
    ZstdPatchEncoder(const ZstdPatchEncoder&) = delete;
    ZstdPatchEncoder& operator=(const ZstdPatchEncoder&) = delete;

    // Starts the frame of `input` against `base`; both stay in place until it is done.
    void begin(const std::uint8_t* base, std::size_t baseSize, const std::uint8_t* input,
               std::size_t inputSize);
    // Appends the next piece of the frame to `output`; true once the frame is complete.
    bool next(std::vector<std::uint8_t>& output);
    // The bytes of the input taken so far.
    std::size_t consumed() const { return inputPos_; }
    // The memory the context holds now.
    std::size_t memoryUsed() const;

    // Whether a window can cover a base and a file of these sizes.
    static bool fits(std::uint64_t baseSize, std::uint64_t inputSize);
    // What a context needs for a base and a file of these sizes at `level`.
    static std::size_t estimateMemory(int level, std::uint64_t baseSize, std::uint64_t inputSize);

  private:
    void* context_;
    const std::uint8_t* input_ = nullptr;
    std::size_t inputSize_ = 0, inputPos_ = 0;
};

}  // namespace tl::installer
