// Replayed and frozen channel manifests, end to end: the real publisher writes a store,
// nginx serves it, and the real launcher (this one, and one built from before manifests
// carried a counter) installs from it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/release_time.h"
#include "release/server_manifest.h"
#include "state/accepted_release.h"
#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/release_store.h"
#include "support/served_store.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The signed documents a launcher reads, as a mirror or a cache could have kept them.
using Snapshot = std::map<std::string, std::string>;

class ReleaseFreshness : public ServedStoreTest {
  protected:
    // Sets the last used counter to 4000000000, so the first publication gets counter(1), the
    // second counter(2), and so on.
    ReleaseFreshness() { writeFile(store_ / "store.json", "{\"released\":" + counter(0) + "}"); }

    fs::path root() const { return dir() / "root"; }
    fs::path home() const { return dir() / "home"; }

    // The build's server runs until the update watcher has asked for the channel's manifest
    // once (nginx logs each request as it is answered), then ends; the watcher's check is
    // through before the run loop has joined it.
    std::string serverScript() const {
        // The path is put between single quotes in the script, so it must not contain one itself.
        const std::string log = (nginx_.runFolder() / "access.log").string();
        // start is the number of manifest requests logged so far. With 3 at the start the loop
        // runs until there are 4, so the check made before the server started does not end it. The
        // final exit 0 is also what the run loop is expected to return.
        return "#!/bin/sh\n"
               "seen() { grep -c 'GET /live/server.json' '" +
               log +
               "'; }\n"
               "start=$(seen)\n"
               "while [ \"$(seen)\" -le \"$start\" ]; do sleep 0.05; done\n"
               "exit 0\n";
    }

    // main.mjs holds the version as a comment line, which expectActive compares to tell the builds
    // apart. Extra arguments, such as an expiry, go to the publisher after the compression level.
    void publishVersion(const std::string& version, const std::vector<std::string>& extra = {}) {
        const auto build = dir() / ("build-" + version);
        makeBuild(
            build,
            {{"node.exe", serverScript()}, {"services/hosting/main.mjs", "// " + version + "\n"}},
            TELLUR_TEST_LAUNCHER);
        std::vector<std::string> arguments{"--level", "1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        publish(store_, build, version, "live", arguments);
    }

    ChildResult runPublisher(std::vector<std::string> arguments) {
        // Inserts after the first element, which is the subcommand, so the list must not be empty.
        // {"refresh", "--channel", "live"} becomes refresh, --key, its path, --store, its path,
        // --channel, live.
        arguments.insert(arguments.begin() + 1, {"--key", privateTestKey(dir() / "key").string(),
                                                 "--store", store_.string()});
        return runPublishTool(arguments);
    }

    // Takes the two documents and no blobs. Serving them again replays an older state of the
    // channel while the store keeps its newer content.
    Snapshot snapshot() const {
        return {{"channels.json", readFile(store_ / "channels.json")},
                {"live/server.json", readFile(store_ / "live/server.json")}};
    }
    // Overwrites the files in the store that nginx serves, so the next request gets these
    // documents.
    void serve(const Snapshot& documents) {
        for (const auto& [name, content] : documents)
            writeFile(store_ / name, content);
    }

    ChildResult once(const fs::path& root, const fs::path& launcher) {
        return runChild(launcher, {"--once", "--root", root.string(), "--server", nginx_.url()},
                        isolatedLauncherOptions(home()));
    }
    ChildResult once(const fs::path& root) { return once(root, launcher_); }
    // Gives the channel and turns off shortcuts and launch.
    ChildResult setup(const fs::path& root) {
        return runChild(launcher_,
                        {"--root", root.string(), "--server", nginx_.url(), "--channel", "live",
                         "--no-shortcuts", "--no-launch"},
                        isolatedLauncherOptions(home()));
    }
    // The installed launcher in its root: the run loop.
    ChildResult runLoop(const fs::path& root) {
        // Starts the copy inside the root, so an earlier run must have installed a build there.
        return runChild(root / "TellurServer.exe",
                        {"--root", root.string(), "--server", nginx_.url(), "--interval", "1"},
                        isolatedLauncherOptions(home()));
    }

    // Besides the active version and its content, this requires that no other version folder is
    // left, so an update must also have removed the one it replaced.
    void expectActive(const fs::path& root, const std::string& version) {
        EXPECT_EQ(readFile(root / "current.json"), "{\"version\":\"" + version + "\"}");
        EXPECT_EQ(readFile(root / "versions" / version / "services/hosting/main.mjs"),
                  "// " + version + "\n");
        std::vector<std::string> versions;
        for (const auto& entry : fs::directory_iterator(root / "versions")) {
            versions.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(versions, std::vector<std::string>{version});
    }

    // released.json without the manifest digests beside the counters.
    std::string released(const fs::path& root) const {
        // A root that never accepted a counter has no such file; the marker cannot be mistaken for
        // JSON.
        if (!fs::exists(root / "released.json"))
            return "<none>";
        // For each channel present, the key made of the channel, .sha256. and the digest is
        // removed. What is left of a live entry is {"live":4000000002}, which compares directly
        // with mark(2). A leftover key or a counter for another channel makes that comparison
        // fail.
        auto document = nlohmann::json::parse(readFile(root / "released.json"));
        for (const std::string channel : {"live", "dev"}) {
            if (document.contains(channel)) {
                const auto digest = readAcceptedManifest(root, channel)->manifestSha256;
                EXPECT_TRUE(digest.has_value()) << "no digest beside the " << channel << " counter";
                if (digest)
                    document.erase(channel + ".sha256." + *digest);
            }
        }
        return document.dump();
    }

    // The store's counters start ahead of the clock, so that each one is known in advance.
    static constexpr std::uint64_t kFirstCounter = 4000000001;
    // counter(1) is 4000000001 and counter(0) the value before it. Unix time in seconds reaches
    // that range only in 2096, so a publisher that follows the clock still counts up by one from
    // here.
    static std::string counter(std::uint64_t n) { return std::to_string(kFirstCounter - 1 + n); }
    static std::string mark(std::uint64_t n) { return R"({"live":)" + counter(n) + "}"; }

    // If the manifest has no expiry, the test is marked as failed and gets the epoch, so a loop
    // waiting for that time ends at once.
    std::chrono::sys_seconds liveExpiry() const {
        const auto manifest =
            parseServerManifest(readFile(store_ / "live/server.json"), kTestPublicKey);
        EXPECT_TRUE(manifest.expires.has_value());
        return manifest.expires.value_or(std::chrono::sys_seconds{});
    }
};

TEST_F(ReleaseFreshness, OlderDocumentsServedAgainAreRefusedInEveryModeAndNothingChanges) {
    publishVersion("1.0.0");
    // Recorded while the store stands at counter(1); the next publication moves it to counter(2).
    const Snapshot recorded = snapshot();
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);
    expectActive(root(), "2.0.0");
    EXPECT_EQ(released(root()), mark(2));

    serve(recorded);
    const std::string refusal =
        "Live manifest is older than the one already accepted here: release " + counter(1) +
        " is lower than " + counter(2) + ".";
    // The modes differ in how they report the same refusal. --once and setup end with 1; the run
    // loop starts the installed build and ends with 0.
    const struct {
        std::string mode;
        std::function<ChildResult()> run;
        int exitCode;
        std::string expected;  // a stretch of the output
    } cases[] = {
        {"--once", [&] { return once(root()); }, 1, line("Error: " + refusal)},
        {"setup", [&] { return setup(root()); }, 1,
         line("Channel: Live") + line("Error: " + refusal)},
        // The run loop goes on with the installed build, and its watcher tries again, as after
        // any failed check.
        {"run loop", [&] { return runLoop(root()); }, 0,
         line("Update check failed, starting the installed build: " + refusal) +
             line("Running 2.0.0. Type quit to stop.") + line("Update check failed: " + refusal)},
    };
    // The cases run one after another on the same root. Checking version and mark after each one
    // makes sure that the next starts from the same state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto result = c.run();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        // The refusal comes from the manifest alone, before any file is fetched.
        EXPECT_EQ(result.output.find("Downloading"), std::string::npos) << result.output;
        expectActive(root(), "2.0.0");
        EXPECT_EQ(released(root()), mark(2));
    }
}

// A launcher has nothing to compare the first manifest it sees with: first contact is trusted.
TEST_F(ReleaseFreshness, AFreshRootStillAcceptsOlderDocuments) {
    publishVersion("1.0.0");
    const Snapshot recorded = snapshot();
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);

    serve(recorded);
    // Both roots are used with the same home folder, so accepting the old documents here shows
    // that the mark belongs to the root and not to the user.
    const auto fresh = dir() / "fresh root";
    const auto result = once(fresh);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    expectActive(fresh, "1.0.0");
    EXPECT_EQ(released(fresh), mark(1));
}

TEST_F(ReleaseFreshness, AReleaseOfAnOlderVersionOnPurposeInstalls) {
    publishVersion("1.0.0");
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);

    // Releasing the old build again gives it counter(3). The launcher compares counters and not
    // version numbers, so going from 2.0.0 back to 1.0.0 is an ordinary update.
    releaseBuild(store_, "1.0.0", "live");
    const auto result = once(root());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(line("Installed 1.0.0.")), std::string::npos) << result.output;
    expectActive(root(), "1.0.0");
    EXPECT_EQ(released(root()), mark(3));
}

// The mark rises when a manifest is accepted, not when something installs: a refresh of the
// installed build shuts out the manifests signed before it.
TEST_F(ReleaseFreshness, ARefreshOfTheInstalledBuildRaisesTheMarkWithoutAnInstall) {
    publishVersion("1.0.0");
    const Snapshot recorded = snapshot();
    ASSERT_EQ(once(root()).exitCode, 0);
    // Signs the same build again under counter(2).
    ASSERT_EQ(runPublisher({"refresh", "--channel", "live"}).exitCode, 0);

    const auto refreshed = once(root());
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.output;
    // The whole output is this one line, so nothing was downloaded although the manifest is new to
    // this root.
    EXPECT_EQ(refreshed.output, line("Installed 1.0.0."));
    EXPECT_EQ(released(root()), mark(2));

    // The recorded manifest names the very build that is installed, and is still refused: its
    // counter(1) is below the mark of 2.
    serve(recorded);
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(
                  line("Error: Live manifest is older than the one already accepted here: "
                       "release " +
                       counter(1) + " is lower than " + counter(2) + ".")),
              std::string::npos)
        << refused.output;
    expectActive(root(), "1.0.0");
}

TEST_F(ReleaseFreshness, AnExpiredManifestIsRefusedUntilARefresh) {
    publishVersion("1.0.0", {"--expires-in", "30d"});
    ASSERT_EQ(once(root()).exitCode, 0);
    // One second is short enough to wait for, and this manifest is otherwise a valid update with
    // counter(2).
    publishVersion("2.0.0", {"--expires-in", "1s"});
    const auto expiry = liveExpiry();
    // Waits for the time written in the manifest and not for a fixed delay, so the launcher is
    // sure to start after it.
    while (std::chrono::system_clock::now() < expiry)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string refusal = "Live manifest expired at " + formatRfc3339Utc(expiry) + ".";
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(line("Error: " + refusal)), std::string::npos) << refused.output;
    expectActive(root(), "1.0.0");
    // A refused manifest raises no mark.
    EXPECT_EQ(released(root()), mark(1));
    // Expiry stops the update but not the installed 1.0.0, which the run loop starts after the
    // failed check.
    const auto running = runLoop(root());
    EXPECT_NE(
        running.output.find(line("Update check failed, starting the installed build: " + refusal) +
                            line("Running 1.0.0. Type quit to stop.") +
                            line("Update check failed: " + refusal)),
        std::string::npos)
        << running.output;

    const auto refreshed = runPublisher({"refresh", "--channel", "live", "--expires-in", "30d"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.errors;
    // One day less than the 30 asked for leaves room for the time that passed since the refresh.
    EXPECT_GT(liveExpiry(), std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
    const auto result = once(root());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    expectActive(root(), "2.0.0");
    // The publications of 1.0.0 and 2.0.0 and the refresh used counters 1 to 3. The mark goes
    // straight from 1 to 3, because the expired manifest with 2 was never accepted.
    EXPECT_EQ(released(root()), mark(3));
}

// Two copies of a store (a second machine, a restored backup beside the live one) can reach
// the same counter with different content; a launcher keeps to the one it accepted first
// instead of flipping between them.
TEST_F(ReleaseFreshness, TheSameCounterWithOtherContentIsRefusedAndTheSameManifestIsIdle) {
    publishVersion("1.0.0");
    const fs::path fork = dir() / "fork";
    // Copied while the store stands at counter(1), so that the next publication in either copy
    // gets counter(2).
    fs::copy(store_, fork, fs::copy_options::recursive);
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);
    expectActive(root(), "2.0.0");
    const Snapshot accepted = snapshot();
    // Kept as raw text, digest included, because here the counter alone could not show a change.
    const std::string marks = readFile(root() / "released.json");

    // Built by hand because publishVersion always writes to store_, and this build has to go to
    // the fork.
    const auto build = dir() / "build-3.0.0";
    makeBuild(build, {{"node.exe", serverScript()}, {"services/hosting/main.mjs", "// 3.0.0\n"}},
              TELLUR_TEST_LAUNCHER);
    publish(fork, build, "3.0.0", "live", {"--level", "1"});
    // The rest of the test means nothing unless both copies really reached the same counter.
    ASSERT_EQ(parseServerManifest(readFile(fork / "live/server.json"), kTestPublicKey).released,
              parseServerManifest(accepted.at("live/server.json"), kTestPublicKey).released);
    serve({{"channels.json", readFile(fork / "channels.json")},
           {"live/server.json", readFile(fork / "live/server.json")}});
    // Adds the blobs of 3.0.0, so a refusal cannot come from a missing download. Blobs that both
    // copies hold are skipped.
    for (const auto& blob : fs::directory_iterator(fork / "blobs"))
        fs::copy_file(blob.path(), store_ / "blobs" / blob.path().filename(),
                      fs::copy_options::skip_existing);

    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(line("Error: Live manifest differs from the one already "
                                       "accepted here as release " +
                                       counter(2) +
                                       ": two copies of the release store published the same "
                                       "counter.")),
              std::string::npos)
        << refused.output;
    expectActive(root(), "2.0.0");
    EXPECT_EQ(readFile(root() / "released.json"), marks);

    // The same counter with the same content is accepted again and leaves released.json unchanged
    // byte for byte.
    serve(accepted);
    const auto idle = once(root());
    EXPECT_EQ(idle.exitCode, 0) << idle.output;
    EXPECT_EQ(idle.output, line("Installed 2.0.0."));
    expectActive(root(), "2.0.0");
    EXPECT_EQ(readFile(root() / "released.json"), marks);
}

// A root written before digests holds counters only; a store restored from a backup of the
// publisher before counters followed the clock holds small ones. Both carry on.
TEST_F(ReleaseFreshness, ARootWithoutDigestsAndARestoredStoreCarryOn) {
    // Drops the high counter the fixture set, which would hide how the publisher picks one by the
    // clock.
    fs::remove(store_ / "store.json");
    publishVersion("1.0.0");
    // Puts the store back to a small counter, as a restored backup would have it.
    writeFile(store_ / "store.json", R"({"released":2})");
    // Read before the publication, so the counter stamped by the clock can be equal or later but
    // not earlier.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
            .time_since_epoch()
            .count());
    fs::create_directories(root());
    // Adding one to the store's 2 would give 3, which is no higher than this mark. The update gets
    // through because the new counter follows the clock. The file holds no digest, as in an older
    // root.
    writeFile(root() / "released.json", R"({"live":3})");

    publishVersion("2.0.0");
    const auto stamped =
        parseServerManifest(readFile(store_ / "live/server.json"), kTestPublicKey).released;
    ASSERT_TRUE(stamped.has_value());
    EXPECT_GE(*stamped, now);
    const auto result = once(root());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(line("Installed 2.0.0.")), std::string::npos) << result.output;
    // released() also expects a digest beside the counter, so this shows that the older root
    // gained one with the update.
    EXPECT_EQ(released(root()), R"({"live":)" + std::to_string(*stamped) + "}");
}

// The channel manifests of a store from before the counter were the build manifests as added,
// which builds/<version>/server.json still holds.
TEST_F(ReleaseFreshness, AStorePublishedBeforeTheCounterStillInstallsAndRecordsNothing) {
    publishVersion("1.0.0");
    // The build's own manifest has no counter, so putting it in the channel's place gives the
    // older layout.
    fs::copy_file(store_ / "builds/1.0.0/server.json", store_ / "live/server.json",
                  fs::copy_options::overwrite_existing);
    const auto first = once(root());
    ASSERT_EQ(first.exitCode, 0) << first.output;
    expectActive(root(), "1.0.0");
    EXPECT_EQ(released(root()), "<none>");

    // Once a counter was seen, a manifest without one is refused like an older one.
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);
    // The mark is 2 and not 1: publishing 1.0.0 used up the first counter, although its stamped
    // manifest was replaced before a launcher saw it.
    EXPECT_EQ(released(root()), mark(2));
    // The manifest names the installed version, so the refusal that follows is about the missing
    // counter alone.
    fs::copy_file(store_ / "builds/2.0.0/server.json", store_ / "live/server.json",
                  fs::copy_options::overwrite_existing);
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(line("Error: Live manifest has no release counter, but release " +
                                       counter(2) + " was already accepted here.")),
              std::string::npos)
        << refused.output;
    expectActive(root(), "2.0.0");
}

TEST_F(ReleaseFreshness, ALauncherFromBeforeTheCounterInstallsFromAStampedStore) {
    const auto legacy = installLegacyLauncher(dir() / "legacy");
    if (legacy.program.empty())
        GTEST_SKIP() << "no launcher from before the counter: " << legacy.unavailable;
    const auto& launcher = legacy.program;

    publishVersion("1.0.0", {"--expires-in", "30d"});
    // Makes sure that the manifest really carries both newer fields, or the older launcher would
    // have nothing unfamiliar to cope with.
    ASSERT_NE(readFile(store_ / "live/server.json")
                  .find("\"released\":" + counter(1) + ",\"expires\":\""),
              std::string::npos);
    const auto first = once(root(), launcher);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    expectActive(root(), "1.0.0");

    publishVersion("2.0.0");
    const auto second = once(root(), launcher);
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find(line("Installed 2.0.0.")), std::string::npos) << second.output;
    expectActive(root(), "2.0.0");
    // The older launcher installs both versions without leaving a mark, so this root counts as a
    // first contact for a launcher that reads counters.
    EXPECT_EQ(released(root()), "<none>");
}

}  // namespace
}  // namespace tl::installer::testing
