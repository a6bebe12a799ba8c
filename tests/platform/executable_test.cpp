#include "platform/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tl::installer::testing {
namespace {

TEST(PlatformExecutable, NamesTheRunningTestProgram) {
    const auto path = runningExecutablePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute()) << *path;
    EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << *path;
    EXPECT_EQ(path->stem(), "tellur_tests") << *path;
}

}  // namespace
}  // namespace tl::installer::testing
