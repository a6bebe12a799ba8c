#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Every case also runs below a folder whose name is not ASCII.
class PlatformFiles : public TempDirTest {
  protected:
    fs::path root() const { return dir() / fs::path(u8"r\u00f6\u00f6t"); }
    void SetUp() override { fs::create_directories(root()); }
};

void expectRenameFailed(const std::system_error& failure) {
    EXPECT_EQ(failure.code().category(), std::system_category());
    EXPECT_NE(failure.code().value(), 0);
    EXPECT_EQ(std::string(failure.what()).rfind("Rename failed: ", 0), 0u) << failure.what();
}

TEST_F(PlatformFiles, AFileMoveReplacesTheTargetWithTheTemporaryFile) {
    writeFile(root() / "current.json.tmp", "new");
    writeFile(root() / "current.json", "old and longer");
    moveFileWriteThrough(root() / "current.json.tmp", root() / "current.json");
    EXPECT_EQ(readFile(root() / "current.json"), "new");
    EXPECT_FALSE(fs::exists(root() / "current.json.tmp"));

    writeFile(root() / "fresh.tmp", "first");
    moveFileWriteThrough(root() / "fresh.tmp", root() / "fresh");
    EXPECT_EQ(readFile(root() / "fresh"), "first");
}

TEST_F(PlatformFiles, AFileMoveOntoAFolderFailsAndKeepsBoth) {
    writeFile(root() / "update-pending.tmp", "1.5.0");
    writeFile(root() / "update-pending" / "inside", "kept");
    try {
        moveFileWriteThrough(root() / "update-pending.tmp", root() / "update-pending");
        FAIL() << "the move succeeded";
    } catch (const std::system_error& failure) {
        expectRenameFailed(failure);
    }
    EXPECT_EQ(readFile(root() / "update-pending.tmp"), "1.5.0");
    EXPECT_EQ(readFile(root() / "update-pending" / "inside"), "kept");
}

TEST_F(PlatformFiles, AFolderMoveNamesACompleteFolderAndNeverReplaces) {
    writeFile(root() / ".staging" / "services" / "main.mjs", "build");
    moveFolderWriteThrough(root() / ".staging", root() / "1.0.0");
    EXPECT_EQ(readFile(root() / "1.0.0" / "services" / "main.mjs"), "build");
    EXPECT_FALSE(fs::exists(root() / ".staging"));

    // An existing version folder stays as it is, empty or not.
    for (const bool targetEmpty : {false, true}) {
        SCOPED_TRACE(targetEmpty ? "empty target" : "target with a file");
        fs::remove_all(root() / "1.1.0");
        writeFile(root() / ".staging" / "node.exe", "new");
        fs::create_directories(root() / "1.1.0");
        if (!targetEmpty)
            writeFile(root() / "1.1.0" / "node.exe", "old");
        try {
            moveFolderWriteThrough(root() / ".staging", root() / "1.1.0");
            FAIL() << "the move succeeded";
        } catch (const std::system_error& failure) {
            expectRenameFailed(failure);
        }
        EXPECT_EQ(readFile(root() / ".staging" / "node.exe"), "new");
        EXPECT_EQ(fs::exists(root() / "1.1.0" / "node.exe"), !targetEmpty);
    }
}

TEST_F(PlatformFiles, AReplacingMoveTakesTheTargetsPlace) {
    writeFile(root() / "TellurServer.new.exe", "new launcher");
    writeFile(root() / "TellurServer.exe", "old launcher");
    moveReplacing(root() / "TellurServer.new.exe", root() / "TellurServer.exe");
    EXPECT_EQ(readFile(root() / "TellurServer.exe"), "new launcher");
    EXPECT_FALSE(fs::exists(root() / "TellurServer.new.exe"));
}

TEST_F(PlatformFiles, AReplacingMoveOfAMissingFileIsTheFileSystemErrorRename) {
    const auto from = root() / "TellurServer.new.exe";
    const auto to = root() / "TellurServer.exe";
    try {
        moveReplacing(from, to);
        FAIL() << "the move succeeded";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory) << failure.what();
        EXPECT_EQ(failure.path1(), from);
        EXPECT_EQ(failure.path2(), to);
        EXPECT_NE(std::string(failure.what()).find("rename"), std::string::npos) << failure.what();
    }
}

TEST_F(PlatformFiles, SameFileObjectComparesWhatThePathsOpen) {
    fs::create_directories(root() / "install" / "versions");
    writeFile(root() / "install" / "current.json", "{}");
    struct Case {
        const char* name;
        fs::path a;
        fs::path b;
        bool same;
    };
    const Case cases[] = {
        {"one folder", root() / "install", root() / "install", true},
        {"another spelling", root() / "install", root() / "install" / "versions" / "..", true},
        {"a file", root() / "install" / "current.json", root() / "install" / "current.json", true},
        {"two folders", root() / "install", root() / "install" / "versions", false},
        {"a missing folder", root() / "install", root() / "absent", false},
        {"both missing", root() / "absent", root() / "absent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameFileObject(c.a, c.b), c.same);
        EXPECT_EQ(sameFileObject(c.b, c.a), c.same);
    }
}

}  // namespace
}  // namespace tl::installer::testing
