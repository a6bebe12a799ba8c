#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class FreshFileTest : public TempDirTest {};

TEST_F(FreshFileTest, WhatHeldTheNameIsReplacedByANewFile) {
    const auto outside = dir() / "outside";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& outside);
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a leftover",
         [](const fs::path& at, const fs::path&) { writeFile(at, "leftover, longer"); }},
        {"a symbolic link",
         [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }},
        {"a hard link",
         [](const fs::path& at, const fs::path& to) { fs::create_hard_link(to, at); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile(outside, "kept");
        const auto file = dir() / "file.tmp";
        fs::remove(file);
        test.plant(file, outside);

        FreshFile fresh(file, "Write");
        fresh.write("new");
        fresh.sync();
        fresh.close();

        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(fs::hard_link_count(file), 1u);
        EXPECT_EQ(readFile(file), "new");
        EXPECT_EQ(readFile(outside), "kept");
    }
}

TEST_F(FreshFileTest, TheModeIsExactWhateverTheUmask) {
    const mode_t saved = ::umask(077);
    {
        FreshFile fresh(dir() / "entry", "Write");
        fresh.setMode(fs::perms(0755));
        fresh.close();
    }
    ::umask(saved);
    EXPECT_EQ(fs::status(dir() / "entry").permissions() & fs::perms::mask, fs::perms(0755));
}

TEST_F(FreshFileTest, ANameThatCannotBeFreedFailsWithTheContext) {
    writeFile(dir() / "folder.tmp" / "inside", "x");
    try {
        FreshFile fresh(dir() / "folder.tmp", "Cannot write folder");
        FAIL() << "the file was created";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), std::system_category());
        EXPECT_EQ(std::string(failure.what()).rfind("Cannot write folder", 0), 0u)
            << failure.what();
    }
    EXPECT_EQ(readFile(dir() / "folder.tmp" / "inside"), "x");
}

}  // namespace
}  // namespace tl::installer::testing
