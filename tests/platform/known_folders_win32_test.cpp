#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/console.h"
#include "platform/native_text.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> environmentFolder(const std::string& name) {
    const auto value = environmentVariable(name);
    if (!value)
        return std::nullopt;
    return fs::path(utf8ToNative(*value).value());
}

// The shell's folders are those of the profile the system set up for this user, and each
// is a folder of its own, not a link into some other place (a home folder elsewhere).
TEST(PlatformKnownFolders, TheShellNamesTheProfilesOwnFolders) {
    EXPECT_EQ(localAppDataFolder(), environmentFolder("LOCALAPPDATA"));
    EXPECT_EQ(roamingAppDataFolder(), environmentFolder("APPDATA"));
    const auto profile = environmentFolder("USERPROFILE");
    ASSERT_TRUE(profile.has_value());
    for (const auto& folder :
         {localAppDataFolder(), roamingAppDataFolder(), desktopFolder(), programsFolder()}) {
        ASSERT_TRUE(folder.has_value());
        SCOPED_TRACE(folder->string());
        EXPECT_TRUE(fs::is_directory(*folder));
        EXPECT_FALSE(fs::is_symlink(*folder));
        EXPECT_EQ(folder->string().rfind(profile->string(), 0), 0u);
    }
}

}  // namespace
}  // namespace tl::installer::testing
