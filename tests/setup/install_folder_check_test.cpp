/*
 * Checks that checkInstallFolder refuses a root inside a game folder or the player data and lets
 * other roots pass. The fixture builds a temporary tree of folders and links and points HOME and
 * XDG_CONFIG_HOME into it, so the player data is looked for there and not in the real user's
 * folder. A parameterised test runs lists of roots against this tree; further tests cover relative
 * roots, a roaming folder that cannot be found and links that cannot be resolved. Refusals are
 * told apart by their exact message, while a path that cannot be resolved gives a
 * filesystem_error.
 */
#include "setup/install_folder_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Both messages are compared in full, so a change of wording in the checked code has to be made
// here as well.
constexpr const char* kRiotMessage = "Choose an install folder outside the Riot game folders.";
constexpr const char* kPlayerDataMessage =
    "Choose an install folder outside your Tellur player data.";

// A user whose roaming folder is <temp>/config, with player data, a game folder and links.
class InstallFolderCheck : public TempDirTest {
  protected:
    void SetUp() override {
        // XDG_CONFIG_HOME is absolute and therefore wins over HOME; the tests that need the
        // fallback to HOME change it themselves.
        environment_.set("HOME", (dir() / "home").string());
        environment_.set("XDG_CONFIG_HOME", (dir() / "config").string());
        fs::create_directories(dir() / "config" / "Tellur" / "saves");
        fs::create_directories(dir() / "games" / "Riot Games" / "Live");
        fs::create_directories(dir() / "games" / "elsewhere");
        // The name of this link gives no hint of its target, so only resolving it can lead to a
        // refusal.
        fs::create_directory_symlink(dir() / "games" / "Riot Games" / "Live",
                                     dir() / "link-into-riot");
        fs::create_directory_symlink(dir() / "config" / "Tellur", dir() / "link-to-player-data");
        fs::create_directory_symlink(dir() / "games" / "elsewhere",
                                     dir() / "games" / "VALORANT-link");
        // The opposite case: the link bears a refused folder name but leads to games/elsewhere. A
        // check of the path as typed would wrongly refuse it.
        fs::create_directory_symlink(dir() / "games" / "elsewhere", dir() / "games" / "VALORANT");
    }

    // `root` relative to the temporary folder unless absolute.
    LaunchOptions optionsFor(const std::string& root) const {
        LaunchOptions options;
        options.root = fs::path(root).is_absolute() ? fs::path(root) : dir() / root;
        return options;
    }

    ScopedEnvironment environment_;
};

// The two refusals are both thrown as runtime_error and differ only in the message expected.
enum class Verdict { accepted, riotFolder, playerData };

struct FolderCase {
    std::string root;
    Verdict verdict;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of FolderCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << '"' << c.root << '"';
}

// Each parameter runs as a test of its own, with SetUp building the folder tree anew.
class InstallFolderVerdict : public InstallFolderCheck,
                             public ::testing::WithParamInterface<FolderCase> {};

TEST_P(InstallFolderVerdict, AcceptsOrRefusesWithTheExactMessage) {
    const auto options = optionsFor(GetParam().root);
    switch (GetParam().verdict) {
        case Verdict::accepted:
            EXPECT_NO_THROW(checkInstallFolder(options));
            break;
        case Verdict::riotFolder:
        case Verdict::playerData:
            // ADD_FAILURE records the failure without throwing, so it does not end up in the
            // handler. A filesystem_error would be caught here too, as it derives from
            // runtime_error, but its text then fails the comparison.
            try {
                checkInstallFolder(options);
                ADD_FAILURE() << "accepted " << options.root;
            } catch (const std::runtime_error& refused) {
                EXPECT_STREQ(refused.what(), GetParam().verdict == Verdict::riotFolder
                                                 ? kRiotMessage
                                                 : kPlayerDataMessage);
            }
            break;
    }
    EXPECT_EQ(options.root, optionsFor(GetParam().root).root) << "the root is left as given";
}

// Names are compared by whole path component, at any depth and without regard to case. A name with
// something added in front or behind, such as a 2 at the end, is a different name and passes. The
// folder d is never created, so there the name alone decides.
INSTANTIATE_TEST_SUITE_P(
    GameFolders, InstallFolderVerdict,
    ::testing::Values(FolderCase{"games/Riot Games", Verdict::riotFolder},
                      FolderCase{"games/Riot Games/", Verdict::riotFolder},
                      FolderCase{"games/riot games/Server", Verdict::riotFolder},
                      FolderCase{"games/RIOT GAMES/a/b/c/server", Verdict::riotFolder},
                      FolderCase{"Riot Games", Verdict::riotFolder},
                      FolderCase{"d/VALORANT/tools/server", Verdict::riotFolder},
                      FolderCase{"d/valorant", Verdict::riotFolder},
                      FolderCase{"d/Valorant/x", Verdict::riotFolder},
                      FolderCase{"games/VALORANT-Server", Verdict::accepted},
                      FolderCase{"games/My Riot Games", Verdict::accepted},
                      FolderCase{"games/VALORANT2/server", Verdict::accepted},
                      FolderCase{"games/Riot Games2", Verdict::accepted},
                      FolderCase{"games/Riot", Verdict::accepted},
                      FolderCase{"/", Verdict::accepted}));

// Case is ignored along the whole path, so CONFIG/tellur is refused although the tree was made as
// config/Tellur. Dots are worked out before comparing: config/./saves/../Tellur becomes
// config/Tellur, even though config/saves does not exist. Only the player data folder and what
// lies below it are refused; its parent passes, and so does a neighbour whose name merely starts
// the same.
INSTANTIATE_TEST_SUITE_P(
    PlayerData, InstallFolderVerdict,
    ::testing::Values(FolderCase{"config/Tellur", Verdict::playerData},
                      FolderCase{"config/Tellur/", Verdict::playerData},
                      FolderCase{"config/TELLUR", Verdict::playerData},
                      FolderCase{"CONFIG/tellur", Verdict::playerData},
                      FolderCase{"config/./saves/../Tellur", Verdict::playerData},
                      FolderCase{"games/../config/Tellur/./", Verdict::playerData},
                      FolderCase{"config/Tellur/saves", Verdict::playerData},
                      FolderCase{"config/Tellur/saves/new/server", Verdict::playerData},
                      FolderCase{"config/tellur/new", Verdict::playerData},
                      FolderCase{"config", Verdict::accepted},
                      FolderCase{"config/Tellur Server", Verdict::accepted},
                      FolderCase{"config/Tellur2", Verdict::accepted}));

// A root may be judged before it is created: the part that exists is resolved through its links
// and the rest is appended. So link-into-riot/server/not-yet turns into the linked Live folder
// plus server/not-yet, which lies in a game folder and is refused.
INSTANTIATE_TEST_SUITE_P(
    FuturePathsAndLinks, InstallFolderVerdict,
    ::testing::Values(FolderCase{"not/there/yet/Tellur Server", Verdict::accepted},
                      FolderCase{"games/Riot Games/not/there/yet", Verdict::riotFolder},
                      FolderCase{"games/elsewhere/../Riot Games/new", Verdict::riotFolder},
                      FolderCase{"link-into-riot", Verdict::riotFolder},
                      FolderCase{"link-into-riot/server/not-yet", Verdict::riotFolder},
                      FolderCase{"link-to-player-data/server", Verdict::playerData},
                      // A link is judged by where it leads, not by its own name.
                      FolderCase{"games/VALORANT/server", Verdict::accepted},
                      FolderCase{"games/VALORANT-link", Verdict::accepted}));

// Restores the working folder of the test process.
class WorkingFolder {
  public:
    // saved_ is filled before the body runs; read after the change, it would hold the new folder
    // and the destructor would restore nothing.
    explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(saved_); }
    // A copy would restore the folder a second time, possibly undoing a later change.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path saved_;
};

TEST_F(InstallFolderCheck, RelativeRootIsJudgedWithTheFoldersAboveTheWorkingFolder) {
    struct Case {
        const char* workingFolder;
        const char* root;
        const char* message;  // nullptr: accepted
    };
    // weakly_canonical leaves a path relative when not even its first component exists, so
    // new-server would come out without the folders above it. These cases hold only if the working
    // folder is taken into account as well. With "..", config/Tellur/saves leads to config/Tellur,
    // the player data folder itself.
    const Case cases[] = {
        {"games/Riot Games/Live", "new-server", kRiotMessage},  // first component does not exist
        {"games/Riot Games/Live", "new-server/deeper", kRiotMessage},
        {"games/Riot Games/Live", ".", kRiotMessage},
        {"config/Tellur/saves", "new", kPlayerDataMessage},
        {"config/Tellur/saves", "..", kPlayerDataMessage},
        {"games/elsewhere", "new-server", nullptr},
        {"games/elsewhere", "../Riot Games", kRiotMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.workingFolder) + " + " + c.root);
        // Lives for one pass of the loop and is destroyed on `continue` too, so the process has
        // left the temporary tree before the next case starts or the fixture is torn down.
        WorkingFolder inside(dir() / c.workingFolder);
        LaunchOptions options;
        // Set directly, because optionsFor would put the temporary folder in front and make the
        // root absolute.
        options.root = c.root;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(checkInstallFolder(options));
            continue;
        }
        try {
            checkInstallFolder(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& refused) {
            EXPECT_STREQ(refused.what(), c.message);
        }
    }
}

TEST_F(InstallFolderCheck, RoamingFolderUnavailable) {
    struct Case {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> config;
    };
    // Each case leaves no absolute folder from which the player data could be found: an empty HOME
    // counts as none, and a relative XDG_CONFIG_HOME is passed over. The check must then fail and
    // not simply skip the comparison with the player data.
    const Case cases[] = {
        {"neither variable", std::nullopt, std::nullopt},
        {"empty HOME", "", std::nullopt},
        {"relative XDG_CONFIG_HOME and no HOME", std::nullopt, "relative/config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set in every pass, as values from SetUp or the previous case would
        // otherwise remain.
        environment_.set("HOME", c.home);
        environment_.set("XDG_CONFIG_HOME", c.config);
        try {
            checkInstallFolder(optionsFor("server"));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "Cannot locate your Windows user folder.");
        }
    }
}

TEST_F(InstallFolderCheck, RoamingFolderFromHomeWhenTheVariableIsNotAbsolute) {
    // The relative value is dropped, not resolved against some folder, and .config under HOME
    // takes its place. That makes home/.config/Tellur the player data, while config/Tellur, which
    // SetUp created, becomes an ordinary folder and is accepted.
    environment_.set("XDG_CONFIG_HOME", "config");
    fs::create_directories(dir() / "home" / ".config" / "Tellur");
    EXPECT_THROW(checkInstallFolder(optionsFor("home/.config/Tellur/server")), std::runtime_error);
    EXPECT_NO_THROW(checkInstallFolder(optionsFor("config/Tellur/server")));
}

TEST_F(InstallFolderCheck, UnresolvableRootIsAFileSystemErrorNamingThePath) {
    // A link loop cannot be resolved by anyone, the superuser included.
    fs::create_symlink(dir() / "loop-b", dir() / "loop-a");
    // Closes the loop: the target is the first argument, so loop-b leads to loop-a and loop-a back
    // to loop-b. A link may be created before its target exists, which is why the first call
    // works.
    fs::create_symlink(dir() / "loop-a", dir() / "loop-b");
    const auto options = optionsFor("loop-a/server");
    // The handler takes only filesystem_error, so a refusal with one of the two messages, a plain
    // runtime_error, would escape it and fail the test.
    try {
        checkInstallFolder(options);
        ADD_FAILURE() << "accepted";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("weakly_canonical"), std::string::npos)
            << failure.what();
        // The error carries the root as given, not a partly resolved form of it.
        EXPECT_EQ(failure.path1(), options.root);
        EXPECT_EQ(failure.code(), std::errc::too_many_symbolic_link_levels);
    }
}

TEST_F(InstallFolderCheck, UnresolvablePlayerDataIsAFileSystemErrorNamingThePath) {
    fs::create_symlink(dir() / "loop-b", dir() / "loop-a");
    fs::create_symlink(dir() / "loop-a", dir() / "loop-b");
    environment_.set("XDG_CONFIG_HOME", (dir() / "loop-a").string());
    try {
        // This root can be resolved, so the error comes from the player data path, which has to be
        // resolved for the comparison too. A root that could not be compared must not be accepted.
        checkInstallFolder(optionsFor("server"));
        ADD_FAILURE() << "accepted";
    } catch (const fs::filesystem_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("weakly_canonical"), std::string::npos)
            << failure.what();
        EXPECT_EQ(failure.path1(), dir() / "loop-a" / "Tellur");
    }
}

}  // namespace
}  // namespace tl::installer::testing
