#include "engine/block_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/digest.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using testing::mixedContent;
using testing::readFile;
using testing::sha256Of;

constexpr std::size_t kBlock = BlockWriter::kBlockSize;

class BlockWriterTest : public testing::TempDirTest {};

// Sizes around the block edges, fed in pieces that do and do not divide a block, by copying,
// by filling the writer's room in place, and into blocks sized by the expected size.
TEST_F(BlockWriterTest, TheFileAndItsDigestAreExactlyTheBytesHandedIn) {
    struct Case {
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {0, 1},
        {1, 1},
        {kBlock - 1, 16384},
        {kBlock, 16384},
        {kBlock + 1, 16384},
        {9 * kBlock + 77, 65536},
        {5 * kBlock + 3, 100'003},  // pieces that straddle blocks
        {3 * kBlock, 3 * kBlock},   // one piece larger than every block
    };
    enum class Feed { copied, inPlace, sized };
    for (const Feed feed : {Feed::copied, Feed::inPlace, Feed::sized}) {
        const bool inPlace = feed == Feed::inPlace;
        for (const auto& test : cases) {
            SCOPED_TRACE(std::to_string(test.size) + " bytes in pieces of " +
                         std::to_string(test.piece) + ", feed " +
                         std::to_string(static_cast<int>(feed)));
            const std::string content =
                mixedContent(test.size, static_cast<std::uint32_t>(test.size));
            const auto path = dir() / "file";
            BlockWriter writer(BlockWriter::Hashing::sha256, SequentialFile::WriteBack::early);
            ASSERT_TRUE(writer.create(path, feed == Feed::sized
                                                ? std::optional<std::uint64_t>(test.size)
                                                : std::nullopt));
            for (std::size_t at = 0; at < content.size();) {
                std::size_t count = std::min(test.piece, content.size() - at);
                if (inPlace) {
                    const auto room = writer.room();
                    ASSERT_FALSE(room.empty());
                    count = std::min(count, room.size());
                    std::memcpy(room.data(), content.data() + at, count);
                    writer.filled(count);
                } else {
                    writer.append(std::string_view(content).substr(at, count));
                }
                at += count;
            }
            ASSERT_EQ(writer.finish(), BlockWriter::Outcome::written);
            EXPECT_EQ(writer.size(), content.size());
            EXPECT_EQ(writer.sha256(), sha256Of(content));
            EXPECT_TRUE(readFile(path) == content) << "the file differs from what was handed in";
        }
    }
}

// A full disk, for a file of one block (found when it is closed) and for a large one
// (found by the writer thread, reported at a later block).
TEST_F(BlockWriterTest, AWriteFailureIsReportedAsOne) {
    for (const std::size_t size : {std::size_t{1000}, 6 * kBlock}) {
        SCOPED_TRACE(size);
        BlockWriter writer(BlockWriter::Hashing::none, SequentialFile::WriteBack::none);
        ASSERT_TRUE(writer.create("/dev/full"));
        const std::string content(size, 'x');
        for (std::size_t at = 0; at < size; at += 4096)
            writer.append(std::string_view(content).substr(at, 4096));
        if (size > kBlock) {
            EXPECT_TRUE(writer.failed());
        }
        EXPECT_EQ(writer.finish(), BlockWriter::Outcome::writeFailed);
    }
    BlockWriter writer(BlockWriter::Hashing::none, SequentialFile::WriteBack::none);
    EXPECT_FALSE(writer.create(dir() / "no such folder" / "file"));
}

// An abandoned writer (its producer failed) still leaves what it was given in the file.
TEST_F(BlockWriterTest, AnUnfinishedWriterWritesWhatItHasAndCloses) {
    const std::string content = mixedContent(2 * kBlock + 500);
    {
        BlockWriter writer(BlockWriter::Hashing::sha256, SequentialFile::WriteBack::none);
        ASSERT_TRUE(writer.create(dir() / "file"));
        writer.append(content);
    }
    EXPECT_TRUE(readFile(dir() / "file") == content);
}

}  // namespace
}  // namespace tl::installer
