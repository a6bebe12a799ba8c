#include "platform/shortcut.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class WriteShortcut : public TempDirTest {
  protected:
    void SetUp() override {
        folder_ = dir() / fs::path(u8"Desktöp");
        fs::create_directories(folder_);
        root_ = dir() / fs::path(u8"rööt folder");
        shortcut_ = {"Tellur Server", root_ / "TellurServer.exe", root_};
    }

    fs::path folder_;
    fs::path root_;
    Shortcut shortcut_;
};

TEST_F(WriteShortcut, WritesOneFileNamedAfterTheShortcutAndReplacesIt) {
    const fs::path file = writeShortcut(folder_, shortcut_);
    EXPECT_EQ(file.parent_path(), folder_);
    EXPECT_EQ(file.stem(), fs::path("Tellur Server"));
    ASSERT_TRUE(fs::is_regular_file(file));
    const auto size = fs::file_size(file);
    EXPECT_GT(size, 0u);

    EXPECT_EQ(writeShortcut(folder_, shortcut_), file);
    EXPECT_EQ(fs::file_size(file), size);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_))
        ++entries;
    EXPECT_EQ(entries, 1u) << "nothing beside the shortcut, no temporary file left";
}

TEST_F(WriteShortcut, AFolderThatIsNotThereFails) {
    EXPECT_THROW(writeShortcut(dir() / "missing", shortcut_), std::exception);
    EXPECT_FALSE(fs::exists(dir() / "missing"));
}

}  // namespace
}  // namespace tl::installer::testing
