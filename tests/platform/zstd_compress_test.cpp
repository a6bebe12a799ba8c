#include "platform/zstd_compress.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

std::uint64_t windowOf(const std::vector<std::uint8_t>& frame) {
    ZSTD_frameHeader header{};
    EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    return header.windowSize;
}

std::vector<std::uint8_t> compressWith(const ZstdSettings& settings, const std::string& content) {
    ZstdCompressor compressor(settings);
    compressor.begin(content.size());
    std::vector<std::uint8_t> frame;
    compressor.compress(reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), true,
                        frame);
    return frame;
}

// The launcher holds a window per file it decompresses; the high levels would ask 8 MiB.
TEST(ZstdCompressor, KeepsTheWindowAtFourMebibytesAtMostAndSmallerForSmallFiles) {
    std::string large;  // repetitive, so that the high levels are quick
    for (int line = 0; large.size() < (9u << 20); ++line)
        large += "player " + std::to_string(line % 5000) + " joined the hosted server\n";
    const std::string small = mixedContent(100'000);
    for (const int level : {3, 17, 19}) {
        SCOPED_TRACE(level);
        const ZstdSettings settings{.level = level, .workers = 4};
        EXPECT_LE(windowOf(compressWith(settings, large)), std::uint64_t{4} << 20);
        EXPECT_LE(windowOf(compressWith(settings, small)), std::uint64_t{128} << 10);
    }
    EXPECT_LE(windowOf(compressWith({.level = 19, .workers = 4, .windowLogMost = 20}, large)),
              std::uint64_t{1} << 20);
    EXPECT_GT(windowOf(compressWith({.level = 19, .workers = 4, .windowLogMost = 27}, large)),
              std::uint64_t{4} << 20)
        << "the level's own window";
}

}  // namespace
}  // namespace tl::installer::testing
