#include "state/atomic_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class AtomicFile : public testing::TempDirTest {};

TEST_F(AtomicFile, WritesExactlyTheBytesAndLeavesNoTemporaryFile) {
    const auto target = dir() / "current.json";
    writeFile(target, "old content that is longer");
    writeFileAtomically(target, std::string("new\0bytes", 9));
    EXPECT_EQ(readFile(target), std::string("new\0bytes", 9));
    EXPECT_FALSE(std::filesystem::exists(dir() / "current.json.tmp"));
    EXPECT_EQ(readWholeFile(target), std::string("new\0bytes", 9));
}

TEST_F(AtomicFile, AStaleTemporaryFileIsOverwritten) {
    writeFile(dir() / "x.tmp", "leftover of a failed write");
    writeFileAtomically(dir() / "x", "v");
    EXPECT_EQ(readFile(dir() / "x"), "v");
}

TEST_F(AtomicFile, ARefusedMoveReportsRenameFailedAndKeepsTheOldTarget) {
    // A folder in the target's place refuses the move, for root as well.
    const auto target = dir() / "update-pending";
    writeFile(target / "inside", "kept");
    try {
        writeFileAtomically(target, "1.5.0");
        FAIL() << "the move succeeded";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), std::system_category());
        EXPECT_NE(failure.code().value(), 0);
        EXPECT_EQ(std::string(failure.what()).rfind("Rename failed", 0), 0u) << failure.what();
    }
    EXPECT_EQ(readFile(target / "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir() / "update-pending.tmp"));
}

TEST_F(AtomicFile, AnUnwritableTemporaryFileReportsTheDestination) {
    const auto target = dir() / "missing-folder" / "channel.json";
    try {
        writeFileAtomically(target, "{}");
        FAIL() << "the write succeeded";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Cannot write " + target.string());
    }
}

TEST_F(AtomicFile, ReadingAMissingFileNamesIt) {
    const auto path = dir() / "absent";
    try {
        readWholeFile(path);
        FAIL() << "the read succeeded";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Cannot read " + path.string());
    }
}

}  // namespace
}  // namespace tl::installer
