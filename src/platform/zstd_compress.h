#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tl::installer {

// One Zstandard compression context that makes one frame per file. `workers` threads of its
// own share a large input (0: it compresses in the caller's thread); the context, its
// threads and its tables are kept from one file to the next. Failures throw runtime errors
// "Zstandard compression failed: " + the library's error name.
class ZstdCompressor {
public:
    ZstdCompressor(int level, unsigned workers);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    // Starts a frame that will hold exactly `size` bytes: small inputs get small tables.
    void begin(std::uint64_t size);
    // Compresses `size` bytes and appends what is ready to `output`; `last` ends the frame.
    void compress(const std::uint8_t* data, std::size_t size, bool last,
                  std::vector<std::uint8_t>& output);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The highest compression level the library offers.
int maximumZstdLevel();

}  // namespace tl::installer
