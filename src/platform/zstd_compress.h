#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tl::installer {

struct ZstdSettings {
    int level = 19;
    // Threads of the context's own that share a large input; 0: the caller's thread only.
    unsigned workers = 0;
    // With workers: the input each of them takes at a time (0: the library's choice), and the
    // share of the window each piece sees of the one before (0: the library's choice; n:
    // 1/2^(9-n) of the window). Small pieces keep every worker busy on files of a few
    // pieces, and a small overlap keeps them from redoing each other's work.
    std::size_t jobSize = 0;
    int overlapLog = 0;
    // The largest window (log2 of its bytes) a frame asks of its decoder, below the level's
    // own. A launcher holds the window of every file it decompresses at once: 4 MiB in
    // place of the 8 MiB of levels 17 to 19 costs about 1.6% of the size at level 19.
    int windowLogMost = 22;
};

// One Zstandard compression context that makes one frame per file; the context, its
// threads and its tables are kept from one file to the next. Failures throw runtime errors
// "Zstandard compression failed: " + the library's error name.
class ZstdCompressor {
  public:
    explicit ZstdCompressor(const ZstdSettings& settings);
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

}  // namespace tl::installer
