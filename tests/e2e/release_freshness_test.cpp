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

#include "release/release_time.h"
#include "release/server_manifest.h"
#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

std::string line(const std::string& text) {
    return "[Tellur Server] " + text + "\n";
}

// The signed documents a launcher reads, as a mirror or a cache could have kept them.
using Snapshot = std::map<std::string, std::string>;

class ReleaseFreshness : public TempDirTest {
  protected:
    ReleaseFreshness() : store_(makeFolder(dir() / "store")), nginx_(store_) {
        launcher_ = installTestLauncher(dir() / "bin");
    }

    static fs::path makeFolder(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }

    fs::path root() const { return dir() / "root"; }
    fs::path home() const { return dir() / "home"; }

    // The build's server runs until the update watcher has asked for the channel's manifest
    // once (nginx logs each request as it is answered), then ends; the watcher's check is
    // through before the run loop has joined it.
    std::string serverScript() const {
        const std::string log = (nginx_.runFolder() / "access.log").string();
        return "#!/bin/sh\n"
               "seen() { grep -c 'GET /live/server.json' '" +
               log +
               "'; }\n"
               "start=$(seen)\n"
               "while [ \"$(seen)\" -le \"$start\" ]; do sleep 0.05; done\n"
               "exit 0\n";
    }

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
        arguments.insert(arguments.begin() + 1, {"--key", privateTestKey(dir() / "key").string(),
                                                 "--store", store_.string()});
        return runPublishTool(arguments);
    }

    Snapshot snapshot() const {
        return {{"channels.json", readFile(store_ / "channels.json")},
                {"live/server.json", readFile(store_ / "live/server.json")}};
    }
    void serve(const Snapshot& documents) {
        for (const auto& [name, content] : documents)
            writeFile(store_ / name, content);
    }

    ChildResult once(const fs::path& root, const fs::path& launcher) {
        return runChild(launcher, {"--once", "--root", root.string(), "--server", nginx_.url()},
                        isolatedLauncherOptions(home()));
    }
    ChildResult once(const fs::path& root) { return once(root, launcher_); }
    ChildResult setup(const fs::path& root) {
        return runChild(launcher_,
                        {"--root", root.string(), "--server", nginx_.url(), "--channel", "live",
                         "--no-shortcuts", "--no-launch"},
                        isolatedLauncherOptions(home()));
    }
    // The installed launcher in its root: the run loop.
    ChildResult runLoop(const fs::path& root) {
        return runChild(root / "TellurServer.exe",
                        {"--root", root.string(), "--server", nginx_.url(), "--interval", "1"},
                        isolatedLauncherOptions(home()));
    }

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

    std::string released(const fs::path& root) const {
        return fs::exists(root / "released.json") ? readFile(root / "released.json") : "<none>";
    }

    std::chrono::sys_seconds liveExpiry() const {
        const auto manifest =
            parseServerManifest(readFile(store_ / "live/server.json"), kTestPublicKey);
        EXPECT_TRUE(manifest.expires.has_value());
        return manifest.expires.value_or(std::chrono::sys_seconds{});
    }

    fs::path store_;
    NginxServer nginx_;
    fs::path launcher_;
};

TEST_F(ReleaseFreshness, OlderDocumentsServedAgainAreRefusedInEveryModeAndNothingChanges) {
    publishVersion("1.0.0");
    const Snapshot recorded = snapshot();
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);
    expectActive(root(), "2.0.0");
    EXPECT_EQ(released(root()), R"({"live":2})");

    serve(recorded);
    const std::string refusal =
        "Live manifest is older than the one already accepted here: release 1 is lower than 2.";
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto result = c.run();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Downloading"), std::string::npos) << result.output;
        expectActive(root(), "2.0.0");
        EXPECT_EQ(released(root()), R"({"live":2})");
    }
}

// A launcher has nothing to compare the first manifest it sees with: first contact is trusted.
TEST_F(ReleaseFreshness, AFreshRootStillAcceptsOlderDocuments) {
    publishVersion("1.0.0");
    const Snapshot recorded = snapshot();
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);

    serve(recorded);
    const auto fresh = dir() / "fresh root";
    const auto result = once(fresh);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    expectActive(fresh, "1.0.0");
    EXPECT_EQ(released(fresh), R"({"live":1})");
}

TEST_F(ReleaseFreshness, AReleaseOfAnOlderVersionOnPurposeInstalls) {
    publishVersion("1.0.0");
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);

    releaseBuild(store_, "1.0.0", "live");
    const auto result = once(root());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(line("Installed 1.0.0.")), std::string::npos) << result.output;
    expectActive(root(), "1.0.0");
    EXPECT_EQ(released(root()), R"({"live":3})");
}

// The mark rises when a manifest is accepted, not when something installs: a refresh of the
// installed build shuts out the manifests signed before it.
TEST_F(ReleaseFreshness, ARefreshOfTheInstalledBuildRaisesTheMarkWithoutAnInstall) {
    publishVersion("1.0.0");
    const Snapshot recorded = snapshot();
    ASSERT_EQ(once(root()).exitCode, 0);
    ASSERT_EQ(runPublisher({"refresh", "--channel", "live"}).exitCode, 0);

    const auto refreshed = once(root());
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.output;
    EXPECT_EQ(refreshed.output, line("Installed 1.0.0."));
    EXPECT_EQ(released(root()), R"({"live":2})");

    serve(recorded);
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(
                  line("Error: Live manifest is older than the one already accepted here: "
                       "release 1 is lower than 2.")),
              std::string::npos)
        << refused.output;
    expectActive(root(), "1.0.0");
}

TEST_F(ReleaseFreshness, AnExpiredManifestIsRefusedUntilARefresh) {
    publishVersion("1.0.0", {"--expires-in", "30d"});
    ASSERT_EQ(once(root()).exitCode, 0);
    publishVersion("2.0.0", {"--expires-in", "1s"});
    const auto expiry = liveExpiry();
    while (std::chrono::system_clock::now() < expiry)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string refusal = "Live manifest expired at " + formatRfc3339Utc(expiry) + ".";
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(line("Error: " + refusal)), std::string::npos) << refused.output;
    expectActive(root(), "1.0.0");
    // A refused manifest raises no mark.
    EXPECT_EQ(released(root()), R"({"live":1})");
    const auto running = runLoop(root());
    EXPECT_NE(
        running.output.find(line("Update check failed, starting the installed build: " + refusal) +
                            line("Running 1.0.0. Type quit to stop.") +
                            line("Update check failed: " + refusal)),
        std::string::npos)
        << running.output;

    const auto refreshed = runPublisher({"refresh", "--channel", "live", "--expires-in", "30d"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.errors;
    EXPECT_GT(liveExpiry(), std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
    const auto result = once(root());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    expectActive(root(), "2.0.0");
    EXPECT_EQ(released(root()), R"({"live":3})");
}

// The channel manifests of a store from before the counter were the build manifests as added,
// which builds/<version>/server.json still holds.
TEST_F(ReleaseFreshness, AStorePublishedBeforeTheCounterStillInstallsAndRecordsNothing) {
    publishVersion("1.0.0");
    fs::copy_file(store_ / "builds/1.0.0/server.json", store_ / "live/server.json",
                  fs::copy_options::overwrite_existing);
    const auto first = once(root());
    ASSERT_EQ(first.exitCode, 0) << first.output;
    expectActive(root(), "1.0.0");
    EXPECT_EQ(released(root()), "<none>");

    // Once a counter was seen, a manifest without one is refused like an older one.
    publishVersion("2.0.0");
    ASSERT_EQ(once(root()).exitCode, 0);
    EXPECT_EQ(released(root()), R"({"live":2})");
    fs::copy_file(store_ / "builds/2.0.0/server.json", store_ / "live/server.json",
                  fs::copy_options::overwrite_existing);
    const auto refused = once(root());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find(line("Error: Live manifest has no release counter, but release 2 "
                                       "was already accepted here.")),
              std::string::npos)
        << refused.output;
    expectActive(root(), "2.0.0");
}

TEST_F(ReleaseFreshness, ALauncherFromBeforeTheCounterInstallsFromAStampedStore) {
    const fs::path legacy = TELLUR_LEGACY_UNSTAMPED_LAUNCHER;
    if (!fs::exists(legacy / "TellurServer.exe")) {
        GTEST_SKIP() << "no launcher from before the counter: "
                     << (fs::exists(legacy / "unavailable") ? readFile(legacy / "unavailable")
                                                            : "not built");
    }
    const auto launcher = dir() / "legacy" / "TellurServer.exe";
    fs::create_directories(launcher.parent_path());
    fs::copy_file(legacy / "TellurServer.exe", launcher);

    publishVersion("1.0.0", {"--expires-in", "30d"});
    ASSERT_NE(readFile(store_ / "live/server.json").find("\"released\":1,\"expires\":\""),
              std::string::npos);
    const auto first = once(root(), launcher);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    expectActive(root(), "1.0.0");

    publishVersion("2.0.0");
    const auto second = once(root(), launcher);
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find(line("Installed 2.0.0.")), std::string::npos) << second.output;
    expectActive(root(), "2.0.0");
    EXPECT_EQ(released(root()), "<none>");
}

}  // namespace
}  // namespace tl::installer::testing
