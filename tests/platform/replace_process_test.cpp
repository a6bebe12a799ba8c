#include "platform/process.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

class ReplaceProcess : public testing::TempDirTest {};

TEST_F(ReplaceProcess, AProgramThatCannotStartLeavesThisProcessAsItWas) {
    const auto before = std::filesystem::current_path();
    try {
        replaceProcess(dir() / "missing" / "TellurServer.exe", "--after-update", dir());
        FAIL() << "returned";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_EQ(std::string(failure.what()).rfind("Could not start TellurServer.exe: ", 0), 0u)
            << failure.what();
    }
    EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace tl::installer
