#include "engine/zstd_decompress.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/failure_message.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using testing::messageOf;

using testing::readFile;
using testing::writeFile;

using testing::mixedContent;

std::string compress(const std::string& content) {
    return testing::zstdFrame(content);
}

class ZstdDecompress : public testing::TempDirTest {};

struct GoodCase {
    const char* name;
    std::string compressed;
    std::string content;
};

TEST_F(ZstdDecompress, ProducesExactlyTheContent) {
    const std::string large = mixedContent(1'000'000);  // many input and output buffers
    const std::string first = mixedContent(200'000);
    const std::string second = "a second frame";
    const GoodCase cases[] = {
        {"large file", compress(large), large},
        {"size 0 published compressed", compress(""), ""},
        {"two frames", compress(first) + compress(second), first + second},
        {"highly compressible", compress(std::string(3'000'000, 'z')), std::string(3'000'000, 'z')},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile(dir() / "blob.zst", test.compressed);
        // An earlier, longer file at the destination is truncated.
        writeFile(dir() / "out", std::string(test.content.size() + 100, '#'));
        decompressZstdFile(dir() / "blob.zst", dir() / "out", test.content.size());
        EXPECT_TRUE(readFile(dir() / "out") == test.content);
    }
}

// Files decoded one after another on one thread share nothing: a file cut in the middle of
// its frame leaves no state for the next one.
TEST_F(ZstdDecompress, AFileCutInTheMiddleOfAFrameLeavesNothingForTheNextOne) {
    // Small files: their streams are the cheapest to carry over, should they ever be.
    const std::string first = mixedContent(40'000, 1);
    const std::string second = mixedContent(40'000, 2);
    const std::string cut = compress(first).substr(0, 10'000);
    writeFile(dir() / "cut.zst", cut);
    writeFile(dir() / "whole.zst", compress(second));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(
            messageOf([&] { decompressZstdFile(dir() / "cut.zst", dir() / "out", first.size()); }),
            "Compressed download is incomplete");
        decompressZstdFile(dir() / "whole.zst", dir() / "out", second.size());
        EXPECT_TRUE(readFile(dir() / "out") == second);
    }
}

struct BadCase {
    const char* name;
    std::string compressed;
    std::uint64_t expectedSize;
    std::string message;
    std::optional<std::uint64_t> written = std::nullopt;  // what must have reached the file
};

TEST_F(ZstdDecompress, RefusesDataThatIsNotTheDeclaredFile) {
    const std::string content = mixedContent(300'000);
    const std::string frame = compress(content);
    // Smaller than one output buffer, so everything decoded is also written.
    const std::string small = mixedContent(100'000);
    const std::string smallFrame = compress(small);
    std::string corrupted = frame;
    corrupted[corrupted.size() / 2] ^= 0x55;
    const BadCase cases[] = {
        // Only the 4 checksum bytes are missing: every byte of the content comes out, but
        // the frame never ends.
        {"truncated frame, byte count right", smallFrame.substr(0, smallFrame.size() - 4),
         small.size(), "Compressed download is incomplete", small.size()},
        {"truncated in the middle", frame.substr(0, frame.size() / 2), content.size(),
         "Compressed download is incomplete"},
        {"empty compressed file", "", 0, "Compressed download is incomplete"},
        {"fewer bytes than declared", frame, content.size() + 1,
         "Compressed download is incomplete"},
        {"more bytes than declared", frame, content.size() - 1, "Compressed download is too large"},
        {"not Zstandard data", "this is plain text, no frame at all", 10,
         "Corrupt compressed download: Unknown frame descriptor"},
        {"damaged block", corrupted, content.size(), ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile(dir() / "blob.zst", test.compressed);
        const std::string message = messageOf(
            [&] { decompressZstdFile(dir() / "blob.zst", dir() / "out", test.expectedSize); });
        if (test.message.empty()) {
            EXPECT_EQ(message.rfind("Corrupt compressed download: ", 0), 0u) << message;
        } else {
            EXPECT_EQ(message, test.message);
        }
        EXPECT_LE(std::filesystem::file_size(dir() / "out"), test.expectedSize);
        if (test.written) {
            EXPECT_EQ(std::filesystem::file_size(dir() / "out"), *test.written);
        }
    }
}

TEST_F(ZstdDecompress, ABombNeverWritesMoreThanTheDeclaredSize) {
    // 64 MiB of zeros in a few hundred bytes, declared as a little more than one output buffer.
    const std::uint64_t declared = ZSTD_DStreamOutSize() + ZSTD_DStreamOutSize() / 2;
    writeFile(dir() / "bomb.zst", compress(std::string(64u << 20, '\0')));
    EXPECT_EQ(messageOf([&] { decompressZstdFile(dir() / "bomb.zst", dir() / "out", declared); }),
              "Compressed download is too large");
    EXPECT_LE(std::filesystem::file_size(dir() / "out"), declared);
}

TEST_F(ZstdDecompress, FileFailuresHaveTheirOwnMessages) {
    writeFile(dir() / "blob.zst", compress(mixedContent(400'000)));
    struct FileCase {
        const char* name;
        std::filesystem::path source;
        std::filesystem::path destination;
        std::string message;
    };
    const FileCase cases[] = {
        {"missing source", dir() / "absent.zst", dir() / "out",
         "Could not open the compressed download: " + (dir() / "absent.zst").string()},
        {"destination folder missing", dir() / "blob.zst", dir() / "no" / "out",
         "Could not create the decompressed file: " + (dir() / "no" / "out").string()},
        {"destination device full", dir() / "blob.zst", "/dev/full",
         "Could not write the decompressed file: /dev/full"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(messageOf([&] { decompressZstdFile(test.source, test.destination, 400'000); }),
                  test.message);
    }
}

}  // namespace
}  // namespace tl::installer
