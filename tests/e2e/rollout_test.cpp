// Staged rollouts end to end: the real publisher releases to a share of the channel, nginx
// serves the store, and real launchers (this one, and one from before rollouts existed) decide
// from their roots' own identities.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/rollout.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/launcher_process.h"
#include "support/release_store.h"
#include "support/served_store.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// An identity as a launcher makes one, whose place in the rollout of 2.0.0 lies in
// [from, to) of kRolloutPlaces (100 places per percent).
std::string identityPlacedIn(unsigned from, unsigned to) {
    for (int i = 0;; ++i) {
        const auto identity = sha256Of("root " + std::to_string(i)).substr(0, 32);
        const unsigned place = rolloutPlace(identity, "2.0.0");
        if (place >= from && place < to)
            return identity;
    }
}

class StagedRollout : public ServedStoreTest {
  protected:
    StagedRollout() {
        publishVersion("1.0.0", {});
        addBuild(store_, buildOf("2.0.0"), "2.0.0", {"--level", "1"});
    }

    void publishVersion(const std::string& version, std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--level", "1"});
        publish(store_, buildOf(version), version, "live", extra);
    }

    ChildResult publisher(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin() + 1, {"--key", privateTestKey(dir() / "key").string(),
                                                 "--store", store_.string(), "--channel", "live"});
        return runPublishTool(arguments);
    }
    void rollOut(const std::string& percent) {
        const auto result = publisher({"release", "--version", "2.0.0", "--rollout", percent});
        ASSERT_EQ(result.exitCode, 0) << result.errors;
    }

    // A root whose identity is `identity` (none: the launcher makes one), not installed yet.
    fs::path root(const std::string& name, const std::optional<std::string>& identity) {
        const auto folder = dir() / "roots" / name;
        fs::create_directories(folder);
        if (identity)
            writeFile(folder / "root-identity", *identity);
        return folder;
    }

    ChildResult once(const fs::path& root, const fs::path& launcher) {
        return runChild(launcher, {"--once", "--root", root.string(), "--server", nginx_.url()},
                        isolatedLauncherOptions(dir() / "home"));
    }
    // The version a --once leaves active.
    std::string update(const fs::path& root) { return update(root, launcher_); }
    std::string update(const fs::path& root, const fs::path& launcher) {
        const auto result = once(root, launcher);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        return nlohmann::json::parse(readFile(root / "current.json")).at("version");
    }

    // The body of the channel's server.json.
    nlohmann::json channelManifest() const {
        return nlohmann::json::parse(readFile(store_ / "live/server.json").substr(129));
    }
};

TEST_F(StagedRollout, ReachesTheRootsInsideItsShareTheSameAtEveryCheckAndAllOnceFullyReleased) {
    const auto inside = root("inside", identityPlacedIn(0, 1000));
    const auto later = root("later", identityPlacedIn(1000, 3000));
    const auto outside = root("outside", identityPlacedIn(5000, 10000));
    for (const auto& folder : {inside, later, outside})
        ASSERT_EQ(update(folder), "1.0.0");

    const std::string index = readFile(store_ / "channels.json");
    rollOut("10");
    EXPECT_EQ(readFile(store_ / "channels.json"), index);
    EXPECT_EQ(channelManifest().at("version"), "1.0.0");
    EXPECT_EQ(channelManifest().at("rollout").at("percent"), 10);

    for (int check = 0; check < 2; ++check) {
        EXPECT_EQ(update(inside), "2.0.0");
        EXPECT_EQ(update(later), "1.0.0");
        EXPECT_EQ(update(outside), "1.0.0");
    }
    // A root with no build yet takes the newest, whatever its place.
    EXPECT_EQ(update(root("fresh", identityPlacedIn(9000, 10000))), "2.0.0");
    // One the launcher makes itself is kept for the next checks.
    const auto own = root("own", std::nullopt);
    update(own);
    const std::string identity = readFile(own / "root-identity");
    update(own);
    EXPECT_EQ(readFile(own / "root-identity"), identity);

    // The build a root took through the rollout is the one it keeps and checks against.
    EXPECT_EQ(readFile(inside / "manifests" / "2.0.0.json"),
              readFile(store_ / "builds/2.0.0/server.json"));
    const auto verified = runChild(
        launcher_, {"--verify", "--root", inside.string(), "--server", "http://127.0.0.1:1/"},
        isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    rollOut("30");
    EXPECT_EQ(update(inside), "2.0.0");
    EXPECT_EQ(update(later), "2.0.0");
    EXPECT_EQ(update(outside), "1.0.0");

    const auto store = runPublishTool(
        {"verify", "--store", store_.string(), "--public-key", TELLUR_TEST_PUBLIC_KEY});
    EXPECT_EQ(store.exitCode, 0) << store.output << store.errors;

    rollOut("100");
    EXPECT_EQ(nlohmann::json::parse(readFile(store_ / "channels.json").substr(129)).at("live"),
              "2.0.0");
    EXPECT_FALSE(channelManifest().contains("rollout"));
    for (const auto& folder : {inside, later, outside})
        EXPECT_EQ(update(folder), "2.0.0");
}

TEST_F(StagedRollout, AHaltedRolloutStaysWhereItIsAndTakesNothingBack) {
    const auto inside = root("inside", identityPlacedIn(0, 1000));
    const auto later = root("later", identityPlacedIn(1000, 5000));
    for (const auto& folder : {inside, later})
        ASSERT_EQ(update(folder), "1.0.0");
    rollOut("10");
    ASSERT_EQ(update(inside), "2.0.0");

    const auto halted = publisher({"release", "--halt"});
    ASSERT_EQ(halted.exitCode, 0) << halted.errors;
    EXPECT_NE(halted.errors.find("halted the rollout of 2.0.0 on 10% (1.0.0 fully released)"),
              std::string::npos)
        << halted.errors;
    EXPECT_EQ(channelManifest().at("rollout").at("halted"), true);

    EXPECT_EQ(update(inside), "2.0.0");  // no downgrade
    EXPECT_EQ(update(later), "1.0.0");
    EXPECT_EQ(update(root("fresh", std::nullopt)), "1.0.0");  // it reaches no further root

    const auto again = publisher({"release", "--halt"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.errors.find("is halted already"), std::string::npos) << again.errors;

    // A refresh keeps the rollout as it is.
    ASSERT_EQ(publisher({"refresh"}).exitCode, 0);
    EXPECT_EQ(channelManifest().at("rollout").at("halted"), true);

    rollOut("50");  // resumes it
    EXPECT_FALSE(channelManifest().at("rollout").contains("halted"));
    EXPECT_EQ(update(later), "2.0.0");
}

TEST_F(StagedRollout, ALauncherThatKnowsNoRolloutsKeepsTheFullyReleasedBuildUntilTheEnd) {
    const auto legacy = installLegacyLauncher(dir() / "legacy");
    if (legacy.program.empty())
        GTEST_SKIP() << "no launcher of an earlier commit: " << legacy.unavailable;
    const auto& launcher = legacy.program;

    const auto installed = root("installed", identityPlacedIn(0, 100));
    ASSERT_EQ(update(installed, launcher), "1.0.0");
    rollOut("99");
    // Neither an installed root nor a new one sees the rollout's build, and neither waits.
    const auto result = once(installed, launcher);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "[Tellur Server] Installed 1.0.0.\n");
    EXPECT_EQ(update(root("fresh", identityPlacedIn(0, 100)), launcher), "1.0.0");

    rollOut("100");
    EXPECT_EQ(update(installed, launcher), "2.0.0");
}

}  // namespace
}  // namespace tl::installer::testing
