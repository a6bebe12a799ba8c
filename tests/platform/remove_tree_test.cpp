#include "platform/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class RemoveTree : public testing::TempDirTest {};

// Enough files for every thread, nested folders, empty ones, and links that point out of
// the tree: what they point to stays.
TEST_F(RemoveTree, RemovesEverythingBelowAndNothingALinkPointsTo) {
    const auto outside = dir() / "outside";
    writeFile(outside / "kept.txt", "kept");
    for (const std::size_t files : {std::size_t{3}, std::size_t{2000}}) {
        SCOPED_TRACE(files);
        const auto tree = dir() / "versions" / "1.0.0";
        for (std::size_t i = 0; i < files; ++i)
            writeFile(tree / ("d" + std::to_string(i % 17)) / ("e" + std::to_string(i % 5)) /
                          ("f" + std::to_string(i)),
                      "x");
        std::filesystem::create_directories(tree / "empty" / "deeper");
        std::filesystem::create_directory_symlink(outside, tree / "linked folder");
        std::filesystem::create_symlink(outside / "kept.txt", tree / "d1" / "linked file");

        removeTree(tree);

        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
        EXPECT_TRUE(std::filesystem::exists(dir() / "versions"));
        EXPECT_EQ(readFile(outside / "kept.txt"), "kept");
    }
}

TEST_F(RemoveTree, ALinkOrAFileInTheFoldersPlaceIsOnlyRemoved) {
    const auto outside = dir() / "outside";
    writeFile(outside / "kept.txt", "kept");
    std::filesystem::create_directory_symlink(outside, dir() / "link");
    writeFile(dir() / "file", "a file");

    removeTree(dir() / "link");
    removeTree(dir() / "file");
    removeTree(dir() / "absent");

    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir() / "link")));
    EXPECT_FALSE(std::filesystem::exists(dir() / "file"));
    EXPECT_EQ(readFile(outside / "kept.txt"), "kept");
}

}  // namespace
}  // namespace tl::installer
