/*
 * Runs the publishing tool as a child process and checks what releasing a build to a share of
 * installations does to the live channel. The fixture adds builds 1.0, 2.0 and 3.0 to the store
 * without releasing them; tests then release 1.0 in full, because a rollout needs a fully released
 * build beside it. Results are read back from live/server.json, parsed against the test public
 * key, and from exit codes, messages and the files left in the store.
 */
#include <gtest/gtest.h>

#include "publish/publish_test_support.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class PublishRollout : public PublishTest {
  protected:
    void SetUp() override {
        for (const std::string version : {"1.0", "2.0", "3.0"})
            addBuildOf(version);
    }

    void addBuildOf(const std::string& version) {
        // The directory is emptied first so that nothing of the previous version's build lingers.
        // Only main.mjs differs between versions, holding for example "// 2.0", which is enough to
        // give each version its own content.
        fs::remove_all(build());
        makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "// " + version}}, {});
        writeFile(build() / "TellurServer.exe", "launcher");
        ASSERT_EQ(addVersion(version).exitCode, 0);
    }

    // Puts the shared options right behind the command word: {release, --halt} becomes release
    // --key ... --store ... --channel live --halt. The list must hold at least the command,
    // because the insertion point is one past the first element.
    ChildResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin() + 1,
                         {"--key", key(), "--store", store().string(), "--channel", "live"});
        return runPublishTool(arguments);
    }

    ServerManifest channelManifest() const {
        return parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
    }
};

TEST_F(PublishRollout, RefusesWhatItCannotDoAndWritesNothing) {
    struct Case {
        const char* name;
        bool released;  // 1.0 fully released first
        std::vector<std::string> arguments;
        // 2 stands for a command line that is wrong in itself, 1 for a well-formed one that the
        // state of the store rules out.
        int exitCode;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"nothing released to roll out from",
         false,
         {"release", "--version", "2.0", "--rollout", "10"},
         1,
         "nothing is fully released on live yet"},
        {"the released build itself",
         true,
         {"release", "--version", "1.0", "--rollout", "10"},
         1,
         "1.0 is already fully released on live"},
        {"a share of 0",
         true,
         {"release", "--version", "2.0", "--rollout", "0"},
         2,
         "--rollout must be a whole number from 1 to 100"},
        {"a share above 100",
         true,
         {"release", "--version", "2.0", "--rollout", "101"},
         2,
         "--rollout must be a whole number from 1 to 100"},
        {"a share with a sign",
         true,
         {"release", "--version", "2.0", "--rollout", "10%"},
         2,
         "--rollout must be a whole number from 1 to 100"},
        {"halting nothing", true, {"release", "--halt"}, 1, "nothing is rolling out on live"},
        {"halting with a version",
         true,
         {"release", "--halt", "--version", "2.0"},
         2,
         "--halt takes neither --version nor --rollout"},
        {"halt with a value", true, {"release", "--halt=yes"}, 2, "--halt takes no value"},
        {"no version and no halt", true, {"release"}, 2, "--version is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the store of one SetUp, so the channel's manifest and the index are
        // removed to make live unreleased again; the three added builds stay. Otherwise a release
        // made for one case would carry over into the next.
        fs::remove(store() / "live/server.json");
        fs::remove(store() / "channels.json");
        if (c.released) {
            ASSERT_EQ(release("1.0", "live").exitCode, 0);
        }
        // Taken after the optional release of 1.0, so that only the refused command could make the
        // two listings differ.
        const auto before = filesBelow(store());
        const auto result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
        EXPECT_EQ(filesBelow(store()), before);
    }
}

TEST_F(PublishRollout, ARolloutReplacingAnotherCarriesItsBuildAlongAndAFullReleaseEndsIt) {
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    // The index names the version that is fully released on a channel. It is kept to show further
    // down that three rollouts in a row leave it byte for byte as it was.
    const std::string index = readFile(store() / "channels.json");
    ASSERT_EQ(run({"release", "--version", "2.0", "--rollout", "10"}).exitCode, 0);
    auto manifest = channelManifest();
    EXPECT_EQ(manifest.version, "1.0");
    ASSERT_TRUE(manifest.rollout);
    EXPECT_EQ(manifest.rollout->version, "2.0");
    // The rollout carries the whole text of the manifest stored with the added build, signature
    // line included.
    EXPECT_EQ(manifest.rollout->manifest, readFile(store() / "builds/2.0/server.json"));
    EXPECT_TRUE(manifest.rollout->earlier.empty());
    const auto counter = manifest.released;

    // Raising the share signs the document afresh, with a new counter.
    ASSERT_EQ(run({"release", "--version", "2.0", "--rollout", "40"}).exitCode, 0);
    manifest = channelManifest();
    EXPECT_EQ(manifest.rollout->percent, 40u);
    EXPECT_GT(manifest.released, counter);

    // 2.0 is replaced by 3.0: the roots that took 2.0 follow 3.0 rather than go back to 1.0.
    ASSERT_EQ(run({"release", "--version", "3.0", "--rollout", "5"}).exitCode, 0);
    manifest = channelManifest();
    EXPECT_EQ(manifest.rollout->version, "3.0");
    EXPECT_EQ(manifest.rollout->earlier, std::vector<std::string>{"2.0"});
    EXPECT_EQ(readFile(store() / "channels.json"), index);
    EXPECT_EQ(verify().exitCode, 0) << verify().output;
    // Halting leaves the rollout in the manifest with its version and share: status still prints
    // 3.0 and 5%, with "halted" added.
    ASSERT_EQ(run({"release", "--halt"}).exitCode, 0);
    const auto status =
        runPublishTool({"status", "--store", store().string(), "--public-key", kTestPublicKeyText});
    EXPECT_NE(status.output.find("; rolling out 3.0 to 5%, halted\n"), std::string::npos)
        << status.output;

    ASSERT_EQ(release("3.0", "live").exitCode, 0);
    manifest = channelManifest();
    EXPECT_EQ(manifest.version, "3.0");
    EXPECT_FALSE(manifest.rollout);
}

TEST_F(PublishRollout, PublishTakesAShareToo) {
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    // 4.0 is not among the builds of SetUp. The publish command adds it to the store and rolls it
    // out in one go, so the build directory has to hold it first.
    fs::remove_all(build());
    makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "// 4.0"}}, {});
    writeFile(build() / "TellurServer.exe", "launcher");
    const auto result = run({"publish", "--version", "4.0", "--from", build().string(), "--level",
                             "1", "--rollout", "25"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("rolling out 4.0 on 25% (1.0 fully released) on live"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(channelManifest().rollout->percent, 25u);
}

TEST_F(PublishRollout, PruneKeepsTheBuildAChannelRollsOut) {
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    ASSERT_EQ(run({"release", "--version", "3.0", "--rollout", "10"}).exitCode, 0);
    // With --keep and --grace both 0, a build stays only because a channel needs it: 1.0 is fully
    // released and 3.0 is rolling out, while no channel refers to 2.0, so it goes.
    const auto pruned = runPublishTool({"prune", "--store", store().string(), "--public-key",
                                        kTestPublicKeyText, "--keep", "0", "--grace", "0"});
    ASSERT_EQ(pruned.exitCode, 0) << pruned.errors;
    EXPECT_TRUE(fs::exists(store() / "builds/1.0/server.json"));
    EXPECT_TRUE(fs::exists(store() / "builds/3.0/server.json"));
    EXPECT_FALSE(fs::exists(store() / "builds/2.0"));
    EXPECT_EQ(verify().exitCode, 0) << verify().output;
}

}  // namespace
}  // namespace tl::installer::testing
