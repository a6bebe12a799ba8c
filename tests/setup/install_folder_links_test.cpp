// The install-folder check judges the folder a path really leads to, through symbolic links
// (on Windows, what the system resolves as a reparse point: Wine shows the links of this
// machine's file system so). The links live in the source tree, relative, so that both
// platforms read the same ones.
#include "setup/install_folder_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRiotMessage = "Choose an install folder outside the Riot game folders.";

// folder-links/
//   games/Riot Games/Live/   games/elsewhere/   games/VALORANT -> elsewhere
//   games/elsewhere/up-to-games -> ..
//   link-into-riot -> games/Riot Games/Live   link-to-link -> link-into-riot
fs::path linkTree() {
    return fs::path(TELLUR_TEST_FIXTURES) / "folder-links";
}

struct LinkCase {
    std::string root;  // below the link tree
    bool refused;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << '"' << c.root << '"';
}

class InstallFolderThroughLinks : public TempDirTest,
                                  public ::testing::WithParamInterface<LinkCase> {
  protected:
    void SetUp() override {
        // Wherever the user's roaming folder is, it is not in the link tree.
        environment_.set("XDG_CONFIG_HOME", (dir() / "config").string());
    }
    ScopedEnvironment environment_;
};

TEST_P(InstallFolderThroughLinks, JudgesTheFolderThePathLeadsTo) {
    LaunchOptions options;
    options.root = linkTree() / fs::path(GetParam().root).make_preferred();
    if (!GetParam().refused) {
        EXPECT_NO_THROW(checkInstallFolder(options));
        return;
    }
    try {
        checkInstallFolder(options);
        ADD_FAILURE() << "accepted " << options.root;
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), kRiotMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, InstallFolderThroughLinks,
    ::testing::Values(LinkCase{"link-into-riot", true}, LinkCase{"link-into-riot/server", true},
                      LinkCase{"link-into-riot/not/there/yet", true},
                      LinkCase{"link-to-link/server", true},
                      LinkCase{"games/elsewhere/up-to-games/Riot Games/new", true},
                      // A link is judged by where it leads, not by its own name.
                      LinkCase{"games/VALORANT", false},
                      LinkCase{"games/VALORANT/server/not-yet", false},
                      LinkCase{"games/elsewhere/server", false}));

TEST(ResolvedPath, FollowsTheLinksOfTheExistingPartAndKeepsTheRest) {
    const auto tree = resolvedPath(linkTree());
    struct Case {
        const char* path;
        const char* resolved;  // below the resolved link tree
    };
    const Case cases[] = {
        {"link-into-riot", "games/Riot Games/Live"},
        {"link-to-link/a/b", "games/Riot Games/Live/a/b"},
        {"games/VALORANT/new", "games/elsewhere/new"},
        {"games/elsewhere/up-to-games/elsewhere", "games/elsewhere"},
        {"not/there", "not/there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolvedPath(linkTree() / fs::path(c.path).make_preferred()),
                  (tree / fs::path(c.resolved).make_preferred()).lexically_normal());
    }
}

}  // namespace
}  // namespace tl::installer::testing
