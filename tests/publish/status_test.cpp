/*
 * Compares the text printed by the status command with lines rebuilt from the store's own files.
 * The fixture adds two builds that differ in one file, with a patch between them, and releases
 * neither, so each test chooses what the channels serve. Versions, counters and expiry come from
 * the signed channel manifests, while the time of a release comes from history.json. The later
 * tests take away the history, a blob or the right key and check what status still says.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "publish/publish_test_support.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class Status : public PublishTest {
  protected:
    void SetUp() override {
        makeBuild(build(),
                  {{"node.exe", "node"},
                   {"services/hosting/main.mjs", textLines(2000)},
                   {"data.bin", randomBytes(4000, 7)}},
                  {});
        writeFile(build() / "TellurServer.exe", "launcher");
        ASSERT_EQ(addVersion("1.0").exitCode, 0);
        // One added line makes 1.1 differ from 1.0 in main.mjs alone. With one earlier version to
        // patch from, that yields the single patch counted in the tests.
        writeFile(build() / "services/hosting/main.mjs", textLines(2001));
        ASSERT_EQ(addVersion("1.1", {"--patch-from-versions", "1"}).exitCode, 0);
    }

    ChildResult status() const {
        return runPublishTool({"status", "--store", store().string(), "--public-key",
                               std::string(kTestPublicKeyText)});
    }
    // The options go in behind the command word, so the list must not be empty. The channel is
    // left to the caller, as these tests release on both live and dev.
    ChildResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin() + 1, {"--key", key(), "--store", store().string()});
        return runPublishTool(arguments);
    }

    // The channel's line as status should print it, from the store's own files.
    std::string channelLine(const std::string& channel) const {
        const auto manifest =
            parseServerManifest(readFile(store() / channel / "server.json"), kTestPublicKey);
        // The channel must have been released and history.json must still exist: the counter is
        // read without a check, and looking up a missing key in a const json object is not
        // allowed.
        const auto history = nlohmann::json::parse(readFile(store() / "history.json"));
        return channel + ": " + manifest.version + ", release " +
               std::to_string(*manifest.released) + ", released " +
               history["channels"][channel]["releasedAt"].get<std::string>() +
               (manifest.expires ? ", expires " + formatRfc3339Utc(*manifest.expires)
                                 : ", no expiry") +
               "\n";
    }

    // Adds up the entries lying directly in blobs, whatever their kind, because directory_iterator
    // does not descend into subdirectories. The total printed by status has to equal this sum.
    std::uint64_t blobBytes() const {
        std::uint64_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(store() / "blobs"))
            bytes += entry.file_size();
        return bytes;
    }
};

TEST_F(Status, ShowsWhatEachChannelServesAndWhatTheStoreHolds) {
    ASSERT_EQ(
        run({"release", "--channel", "live", "--version", "1.0", "--expires-in", "30d"}).exitCode,
        0);
    const auto before = status();
    EXPECT_EQ(before.exitCode, 0) << before.output;
    // The whole output is compared, so a changed word or an extra line fails the test. 1.0 brings
    // four blobs, for three files and the launcher, and 1.1 adds one for the changed main.mjs,
    // which makes 5. dev has a line even before its first release.
    EXPECT_EQ(before.output, "store " + store().string() + "\n" + channelLine("live") +
                                 "dev: nothing released\n"
                                 "signing keys: none (the root key signs everything)\n"
                                 "holds 2 builds, 5 blobs and 1 patches in " +
                                 std::to_string(blobBytes()) + " bytes\nOK\n");

    ASSERT_EQ(run({"release", "--channel", "dev", "--version", "1.1"}).exitCode, 0);
    const auto after = status();
    EXPECT_EQ(after.exitCode, 0) << after.output;
    EXPECT_EQ(after.output, "store " + store().string() + "\n" + channelLine("live") +
                                channelLine("dev") +
                                "signing keys: none (the root key signs everything)\n"
                                "holds 2 builds, 5 blobs and 1 patches in " +
                                std::to_string(blobBytes()) + " bytes\nOK\n");
    // A release moves its channel's time; the other channel keeps its own.
    const auto history = nlohmann::json::parse(readFile(store() / "history.json"));
    EXPECT_EQ(history["channels"]["dev"]["version"], "1.1");
    EXPECT_EQ(history["channels"]["live"]["version"], "1.0");
}

TEST_F(Status, AStoreFromBeforeItsHistoryShowsWhatItKnows) {
    ASSERT_EQ(run({"release", "--channel", "live", "--version", "1.0"}).exitCode, 0);
    // Only the time of the release is lost with this file. The exit code stays 0, so a missing
    // history does not count as a fault of the store.
    fs::remove(store() / "history.json");
    const auto result = status();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto manifest =
        parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
    // The leading line break ties the match to the start of a line, and the counter is taken from
    // the manifest because its value is not fixed.
    EXPECT_NE(result.output.find("\nlive: 1.0, release " + std::to_string(*manifest.released) +
                                 ", released at an unknown time, no expiry\n"),
              std::string::npos)
        << result.output;
}

TEST_F(Status, ExitsWithOneWhenTheStoreDoesNotVerify) {
    ASSERT_EQ(run({"release", "--channel", "live", "--version", "1.0"}).exitCode, 0);
    const auto manifest =
        parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
    // The plain blob is stored under its bare hash, so the path can be built from the manifest.
    // Removing one that the released build lists makes verification fail while the signatures
    // still hold.
    const auto blob = store() / "blobs" / manifest.files.front().sha256;
    fs::remove(blob);
    const auto missing = status();
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("\nproblem: " + blob.string() + " is missing ("),
              std::string::npos)
        << missing.output;
    EXPECT_TRUE(
        missing.output.ends_with("\nthe store does not verify: run tellur-publish verify\n"))
        << missing.output;

    // Another key: nothing verifies, and status says so rather than guessing.
    const auto otherKey = runPublishTool(
        {"status", "--store", store().string(), "--public-key", std::string(64, 'a')});
    // 64 times "a" has the form of a public key, so the command runs and fails with 1 on the
    // store's content, not with 2 as for a wrong command line. No channel line may appear, since
    // its data could not be verified.
    EXPECT_EQ(otherKey.exitCode, 1);
    EXPECT_NE(otherKey.output.find("\nchannels: " + (store() / "channels.json").string() +
                                   " does not verify\n"),
              std::string::npos)
        << otherKey.output;
    EXPECT_EQ(otherKey.output.find("live:"), std::string::npos) << otherKey.output;

    // Leaving out a required option ends with 2 and prints the reason and the usage on standard
    // error.
    const auto usage = runPublishTool({"status", "--store", store().string()});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.errors,
              "tellur-publish: status: --public-key is required\n\nUsage: tellur-publish status "
              "--store DIR --public-key HEX\n");
}

}  // namespace
}  // namespace tl::installer::testing
