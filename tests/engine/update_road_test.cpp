#include "engine/update_road.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "state/current_version.h"
#include "state/version_in_use.h"
#include "support/scripted_http_server.h"
#include "support/server_builds.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// An install root that has run 1.0, and a release server publishing from a store.
class UpdateRoad : public TempDirTest {
  protected:
    void SetUp() override {
        server_.serveFolder(store());
        options_.root = root();
        options_.server = server_.url();
        options_.channel = "live";
        prepareInstalledRoot(root(), "1.0");
        writeFile(versions() / "1.0" / "version.json", "{\"version\":\"1.0\"}");
    }

    fs::path root() const { return dir() / "root"; }
    fs::path store() const { return dir() / "store"; }
    fs::path versions() const { return root() / "versions"; }

    void publishBuild(const std::string& version,
                      BuildLauncher launcher = BuildLauncher::installed) {
        publishServerBuild(store(), dir() / "builds", version, "live", launcher);
    }

    // A complete build of `version` as an install leaves it.
    void placeBuild(const std::string& version) {
        writeFile(versions() / version / "node.exe", "node " + version);
        writeFile(versions() / version / "version.json", "{\"version\":\"" + version + "\"}");
    }

    PreparedUpdate prepare(const UpdateRequest& request) {
        ReleaseClient client{options_, openHttpSession()};
        return prepareUpdate(client, request);
    }

    std::size_t blobRequests() const {
        std::size_t blobs = 0;
        for (const auto& request : server_.requests())
            blobs += request.target.rfind("/blobs/", 0) == 0 ? 1 : 0;
        return blobs;
    }

    ino_t currentJsonInode() const {
        struct stat status {};
        EXPECT_EQ(::stat((root() / "current.json").c_str(), &status), 0);
        return status.st_ino;
    }

    ScriptedHttpServer server_;
    LaunchOptions options_;
};

TEST_F(UpdateRoad, APreparedBuildStaysInvisibleUntilItIsActivated) {
    publishBuild("1.1", BuildLauncher::newer);
    const std::string installedLauncher = readFile(root() / "TellurServer.exe");

    ::testing::internal::CaptureStdout();
    const PreparedUpdate prepared = prepare({.current = "1.0",
                                             .sameVersion = SameVersion::leaveAlone,
                                             .foundLine = FoundLine::printed});
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(prepared.version, "1.1");
    EXPECT_TRUE(prepared.isNew);
    EXPECT_EQ(withoutProgress(output), "[Tellur Server] Live build 1.1 found. Downloading.\n");
    EXPECT_TRUE(fs::exists(versions() / "1.1" / "version.json"));
    EXPECT_EQ(readFile(root() / "TellurServer.new.exe"),
              launcherBytes(BuildLauncher::newer, "1.1"));
    EXPECT_EQ(readCurrentVersion(root()), "1.0");
    EXPECT_EQ(readFile(root() / "TellurServer.exe"), installedLauncher);
    EXPECT_TRUE(fs::exists(versions() / "1.0"));

    std::optional<std::string> active = "1.0";
    EXPECT_TRUE(activateUpdate(root(), prepared.version, active));
    EXPECT_EQ(active, "1.1");
    EXPECT_EQ(readCurrentVersion(root()), "1.1");
    EXPECT_EQ(readFile(root() / "TellurServer.exe"), launcherBytes(BuildLauncher::newer, "1.1"));
    EXPECT_EQ(readFile(root() / "TellurServer.old.exe"), installedLauncher);
    EXPECT_FALSE(fs::exists(root() / "TellurServer.new.exe"));
    EXPECT_FALSE(fs::exists(versions() / "1.0")) << "the old build is pruned";
}

TEST_F(UpdateRoad, ABuildThatIsNotNewIsLeftAloneOrInstalledAgainAsAsked) {
    publishBuild("1.0", BuildLauncher::newer);
    struct Case {
        const char* name;
        UpdateRequest request;
        bool installed;
    };
    const Case cases[] = {
        {"the current build, left alone",
         {.current = "1.0", .sameVersion = SameVersion::leaveAlone},
         false},
        {"the prepared build, left alone",
         {.current = "0.9", .prepared = "1.0", .sameVersion = SameVersion::leaveAlone},
         false},
        {"the current build, installed again", {.current = "1.0"}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(root() / "TellurServer.new.exe");
        ::testing::internal::CaptureStdout();
        const PreparedUpdate prepared = prepare(test.request);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(prepared.version, "1.0");
        EXPECT_FALSE(prepared.isNew);
        // The installed build is complete: installing it again only fetches the launcher
        // that differs.
        EXPECT_EQ(fs::exists(root() / "TellurServer.new.exe"), test.installed);
        EXPECT_EQ(readCurrentVersion(root()), "1.0");
    }
    EXPECT_EQ(blobRequests(), 1u) << "the launcher, once";
}

// The build goes before the launcher: a replacement that fails leaves the new build active
// with the old launcher, which runs it, and the new launcher waiting for the next run.
TEST_F(UpdateRoad, AFailingLauncherReplacementComesAfterTheSwitch) {
    placeBuild("1.1");
    writeFile(root() / "TellurServer.new.exe", "new launcher");
    const std::string installedLauncher = readFile(root() / "TellurServer.exe");
    // A folder in its place can be neither deleted (it is not empty) nor renamed over.
    writeFile(root() / "TellurServer.old.exe" / "still-running", "O");

    std::optional<std::string> active = "1.0";
    EXPECT_THROW(activateUpdate(root(), "1.1", active), fs::filesystem_error);

    EXPECT_EQ(active, "1.1");
    EXPECT_EQ(readCurrentVersion(root()), "1.1");
    EXPECT_FALSE(fs::exists(versions() / "1.0"));
    EXPECT_EQ(readFile(root() / "TellurServer.exe"), installedLauncher);
    EXPECT_EQ(readFile(root() / "TellurServer.new.exe"), "new launcher");
}

// Another launcher moved the root on to 1.2 and pruned the prepared 1.1; the build 1.0 that a
// server ran from stayed for it and goes now.
TEST_F(UpdateRoad, APreparedBuildPrunedByAnotherLauncherLeavesTheRootsBuildActive) {
    placeBuild("1.2");
    {
        const auto inUse = holdVersionInUse(versions() / "1.0");
        ASSERT_TRUE(inUse);
        writeCurrentVersion(root(), "1.2");
    }
    ASSERT_TRUE(fs::exists(versions() / "1.0"));

    std::optional<std::string> active = "1.0";
    EXPECT_FALSE(activateUpdate(root(), "1.1", active));

    EXPECT_EQ(active, "1.2");
    EXPECT_EQ(readCurrentVersion(root()), "1.2");
    EXPECT_FALSE(fs::exists(versions() / "1.0"));
    EXPECT_FALSE(fs::exists(versions() / "1.1"));
}

TEST_F(UpdateRoad, APreparedBuildGoneFromARootWithoutCurrentJsonSwitchesNothing) {
    fs::remove(root() / "current.json");
    std::optional<std::string> active = "1.0";
    EXPECT_FALSE(activateUpdate(root(), "1.1", active));
    EXPECT_EQ(active, "1.0");
    EXPECT_FALSE(fs::exists(root() / "current.json"));
    EXPECT_TRUE(fs::exists(versions() / "1.0"));
}

// Activating the build that is already active rewrites nothing, but clears what earlier
// runs left: an aborted staging folder, a build prepared and never announced. A build a
// server runs from stays.
TEST_F(UpdateRoad, ActivatingTheActiveBuildAgainPrunesLeftoversOnly) {
    placeBuild("1.1");
    placeBuild("0.9");
    writeFile(versions() / ".staging" / "node.exe", "half");
    const ino_t before = currentJsonInode();
    const auto inUse = holdVersionInUse(versions() / "0.9");
    ASSERT_TRUE(inUse);

    std::optional<std::string> active = "1.0";
    EXPECT_FALSE(activateUpdate(root(), "1.0", active));

    EXPECT_EQ(active, "1.0");
    EXPECT_EQ(currentJsonInode(), before) << "current.json must not be rewritten";
    EXPECT_TRUE(fs::exists(versions() / "1.0" / "node.exe"));
    EXPECT_FALSE(fs::exists(versions() / "1.1"));
    EXPECT_FALSE(fs::exists(versions() / ".staging"));
    EXPECT_TRUE(fs::exists(versions() / "0.9"));
}

}  // namespace
}  // namespace tl::installer::testing
