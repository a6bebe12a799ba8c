#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The folders of the test's own profile: in a fresh profile they are there and real folders.
TEST(PlatformKnownFolders, TheApplicationDataFoldersAreAbsoluteAndDistinct) {
    const auto local = localAppDataFolder();
    const auto roaming = roamingAppDataFolder();
    ASSERT_TRUE(local.has_value());
    ASSERT_TRUE(roaming.has_value());
    EXPECT_TRUE(local->is_absolute()) << *local;
    EXPECT_TRUE(roaming->is_absolute()) << *roaming;
    EXPECT_NE(*local, *roaming);
}

}  // namespace
}  // namespace tl::installer::testing
