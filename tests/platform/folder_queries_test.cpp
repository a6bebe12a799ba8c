#include "platform/folder_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::writeFile;

class FolderQueriesTest : public testing::TempDirTest {};

// A query relative to the folder answers as the query of the whole path does, for every
// kind of thing a version folder may hold in a file's place.
TEST_F(FolderQueriesTest, AnswersAsTheWholePathsQueryDoes) {
    const auto folder = dir() / "versions" / "1.0.0";
    writeFile(folder / "node.exe", "12345");
    writeFile(folder / "data" / "d00" / "f0000.bin", "");
    writeFile(folder / "data" / "plain", "abc");
    std::filesystem::create_directories(folder / "data" / "folder");
    std::error_code linked;
    std::filesystem::create_symlink(folder / "node.exe", folder / "link", linked);
    if (!linked)
        std::filesystem::create_symlink(folder / "absent", folder / "dangling", linked);
    const struct {
        std::string relative;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"node.exe", 5},
        {"data/d00/f0000.bin", 0},
        {"data/plain", 3},
        {"data/folder", std::nullopt},
        {"data", std::nullopt},
        {"absent.bin", std::nullopt},
        {"absent/f.bin", std::nullopt},
        {"data/plain/below", std::nullopt},  // a file where a folder should be
        {"link", std::nullopt},              // links: not judged here, see below
        {"dangling", std::nullopt},
    };
    const FolderQueries queries(folder);
    const FolderQueries missing(dir() / "versions" / "absent");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const bool link = c.relative == "link" || c.relative == "dangling";
        if (link && linked)
            continue;  // no links on this system
        // What a link stands for is the system's word; the whole path's query follows it,
        // and both queries must agree.
        if (!link) {
            EXPECT_EQ(queries.regularFileSize(c.relative), c.size);
        }
        EXPECT_EQ(queries.regularFileSize(c.relative), regularFileSize(folder / c.relative));
        EXPECT_EQ(missing.regularFileSize(c.relative), std::nullopt);
    }
}

}  // namespace
}  // namespace tl::installer
