/*
 * Checks the counter and the optional expiry that release and refresh stamp into a channel's
 * signed manifest, and what store.json records of them. Each test starts from a store with two
 * added builds and nothing released. The tables of steps run in order on shared stores, so a
 * step's expected value depends on those before it. Where the clock decides the counter, the tests
 * bracket it between two readings; elsewhere they write a counter far above the clock into
 * store.json, which makes the following values exact.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "publish/publish_test_support.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class ReleaseCounter : public PublishTest {
  protected:
    void SetUp() override {
        for (const std::string version : {"1.0", "2.0"}) {
            fs::remove_all(build());
            // The version goes into the script's content, so the two builds differ in a file as
            // well as in their version.
            makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "// " + version}},
                      {});
            writeFile(build() / "TellurServer.exe", "launcher");
            // A failed add ends the set-up at once, and the test body is then not run on a
            // half-filled store.
            ASSERT_EQ(addVersion(version).exitCode, 0);
        }
    }

    ChildResult run(std::vector<std::string> arguments, const fs::path& store) const {
        // Puts the key and store right after the command name: refresh --channel live becomes
        // refresh --key K --store S --channel live. The list must not be empty, since the
        // insertion point is one past its first element. It is taken by value, so the caller's
        // table keeps its short form.
        arguments.insert(arguments.begin() + 1, {"--key", key(), "--store", store.string()});
        return runPublishTool(arguments);
    }
    ChildResult run(const std::vector<std::string>& arguments) const {
        return run(arguments, store());
    }

    ServerManifest channelManifest(const std::string& channel, const fs::path& store) const {
        return parseServerManifest(readFile(store / channel / "server.json"), kTestPublicKey);
    }
    ServerManifest channelManifest(const std::string& channel) const {
        return channelManifest(channel, store());
    }

    // The manifest body without its two stamps, for comparing builds.
    std::string unstamped(const std::string& document) const {
        // A signed document is 128 characters of signature, a newline and then the JSON body, so
        // the body starts at offset 129. The ordered parser keeps the members in their written
        // order, which makes a change of order show up as a difference too.
        auto body = nlohmann::ordered_json::parse(document.substr(129));
        body.erase("released");
        body.erase("expires");
        return body.dump();
    }

    // The highest counter `store` holds in store.json and the channels' manifests.
    std::uint64_t highestIn(const fs::path& store) const {
        // Stays zero for a store without a release: a missing file is skipped, and a manifest
        // without a counter counts as zero.
        std::uint64_t highest = 0;
        if (fs::exists(store / "store.json"))
            highest = nlohmann::json::parse(readFile(store / "store.json")).at("released");
        for (const std::string channel : {"live", "dev"}) {
            if (fs::exists(store / channel / "server.json"))
                highest = std::max(highest, channelManifest(channel, store).released.value_or(0));
        }
        return highest;
    }

    // Rounds down to whole seconds, the unit of the counters and expiry times it is compared with.
    static std::chrono::sys_seconds now() {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }
};

// The next counter is at least one above the highest the store holds anywhere, so that neither
// a restart nor a copy of the store (with or without store.json) hands one out twice, and at
// least the time in seconds since 1970, so that a store restored from an older backup still
// moves past what launchers accepted from it before.
TEST_F(ReleaseCounter, GrowsWithEveryReleaseOnEitherChannelAndInEveryCopyOfTheStore) {
    const fs::path copy = dir() / "copy";
    const fs::path backup = dir() / "backup";
    constexpr std::uint64_t kAhead = 4000000000;  // far beyond the clock
    // Each step's preparation runs just before its command, not when the table is built. So the
    // backup is taken after the first release and before the second, and stays at that state until
    // its own step releases from it.
    const struct {
        std::string name;
        std::function<void()> before;
        std::vector<std::string> command;
        fs::path store;
        std::string channel;
        std::optional<std::uint64_t> exactly;  // none: one above the store's or the time
    } steps[] = {
        {"first release",
         [] {},
         {"release", "--channel", "live", "--version", "1.0"},
         store(),
         "live",
         std::nullopt},
        {"other channel",
         [&] { fs::copy(store(), backup, fs::copy_options::recursive); },
         {"release", "--channel", "dev", "--version", "2.0"},
         store(),
         "dev",
         std::nullopt},
        {"same version again",
         [] {},
         {"release", "--channel", "dev", "--version", "2.0"},
         store(),
         "dev",
         std::nullopt},
        {"refresh", [] {}, {"refresh", "--channel", "live"}, store(), "live", std::nullopt},
        {"a backup restored",
         [] {},
         {"release", "--channel", "live", "--version", "2.0"},
         backup,
         "live",
         std::nullopt},
        {"store.json ahead of the manifests",
         [&] {
             // Replaces the recorded counter with 4000000000 while the manifests still hold lower
             // ones. The next release must therefore get 4000000001, which shows that store.json
             // counts and not just the manifests.
             writeFile(store() / "store.json", "{\"released\":" + std::to_string(kAhead) + "}");
         },
         {"release", "--channel", "dev", "--version", "1.0"},
         store(),
         "dev",
         kAhead + 1},
        {"a copy without store.json, after a counter ahead of the clock",
         [&] {
             // The copy's dev manifest already carries 4000000001, so even with store.json removed
             // the next counter there is 4000000002. The original store does not see that release,
             // and its own next step arrives at the same number.
             fs::copy(store(), copy, fs::copy_options::recursive);
             fs::remove(copy / "store.json");
         },
         {"release", "--channel", "live", "--version", "2.0"},
         copy,
         "live",
         kAhead + 2},
        {"the next one ahead",
         [] {},
         {"refresh", "--channel", "live"},
         store(),
         "live",
         kAhead + 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        // Read after the preparation and before the command: earlier it would miss a changed
        // store.json, later it would include the new counter itself.
        const std::uint64_t highest = highestIn(step.store);
        const auto started = static_cast<std::uint64_t>(now().time_since_epoch().count());
        const auto result = run(step.command, step.store);
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        const auto finished = static_cast<std::uint64_t>(now().time_since_epoch().count());
        const auto released = channelManifest(step.channel, step.store).released;
        ASSERT_TRUE(released.has_value());
        if (step.exactly) {
            EXPECT_EQ(*released, *step.exactly);
        } else {
            EXPECT_GE(*released, started);
            EXPECT_GT(*released, highest);
            // The upper bound rules out needless jumps. If the store's highest is T and the clock
            // still reads T, the counter must be T + 1; if the highest is long past, it must lie
            // between the two clock readings.
            EXPECT_LE(*released, std::max(highest + 1, finished));
        }
        EXPECT_EQ(readFile(step.store / "store.json"),
                  R"({"released":)" + std::to_string(*released) + "}");
        // This checks the main store even when the step worked on the backup or the copy, so it
        // also shows that the main one still verifies afterwards.
        EXPECT_EQ(verify().exitCode, 0);
    }
    // The build manifests stay exactly as added.
    for (const std::string version : {"1.0", "2.0"}) {
        EXPECT_EQ(parseServerManifest(readFile(store() / "builds" / version / "server.json"),
                                      kTestPublicKey)
                      .released,
                  std::nullopt);
    }

    // This is the largest unsigned 64-bit value. Adding one would wrap to zero and make the
    // counter go backwards, so the tool has to refuse instead.
    writeFile(store() / "store.json", R"({"released":18446744073709551615})");
    const auto exhausted = run({"refresh", "--channel", "live"});
    EXPECT_EQ(exhausted.exitCode, 1);
    EXPECT_EQ(exhausted.errors,
              "tellur-publish: the store's release counter has reached its highest value\n");
}

TEST_F(ReleaseCounter, RefreshSignsTheSameBuildAfreshAndLeavesTheIndexAlone) {
    ASSERT_EQ(run({"release", "--channel", "live", "--version", "1.0"}).exitCode, 0);
    const std::string before = readFile(store() / "live/server.json");
    const std::string index = readFile(store() / "channels.json");

    const auto result = run({"refresh", "--channel", "live"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "tellur-publish: refreshed 1.0 on live: release " +
                                 std::to_string(*channelManifest("live").released) +
                                 ", no expiry\n");
    const std::string after = readFile(store() / "live/server.json");
    // The documents must differ because the counter rises with each refresh, even when both
    // commands fall within the same second.
    EXPECT_NE(after, before);
    EXPECT_EQ(unstamped(after), unstamped(before));
    // Without its stamps the channel's body equals the build's manifest as added, byte for byte.
    // This relies on that manifest being written as compact JSON, the form that dump() gives.
    EXPECT_EQ(unstamped(after), readFile(store() / "builds/1.0/server.json").substr(129));
    EXPECT_EQ(readFile(store() / "channels.json"), index);

    // Refresh takes the version from what the channel already holds, and dev has had no release in
    // this test.
    const auto nothing = run({"refresh", "--channel", "dev"});
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_EQ(nothing.errors,
              "tellur-publish: nothing is released on dev in the store " + store().string() + "\n");
}

TEST_F(ReleaseCounter, TheStoreKeepsItsExpiryForLaterReleasesUntilNever) {
    // A counter ahead of the clock makes each one known in advance.
    writeFile(store() / "store.json", R"({"released":4000000000})");
    // The order matters, because a step without --expires-in inherits the setting left by the step
    // before. The third element of each command must be the channel, since the loop reads it from
    // there.
    const struct {
        std::vector<std::string> command;
        std::optional<hours> expiresIn;  // what the manifest should carry
        std::string settings;            // store.json afterwards
    } steps[] = {
        {{"release", "--channel", "live", "--version", "1.0", "--expires-in", "2d"},
         hours(48),
         R"({"released":4000000001,"expiresIn":"2d"})"},
        {{"release", "--channel", "live", "--version", "2.0"},
         hours(48),
         R"({"released":4000000002,"expiresIn":"2d"})"},
        {{"refresh", "--channel", "live", "--expires-in", "36h"},
         hours(36),
         R"({"released":4000000003,"expiresIn":"36h"})"},
        {{"refresh", "--channel", "live"},
         hours(36),
         R"({"released":4000000004,"expiresIn":"36h"})"},
        {{"refresh", "--channel", "live", "--expires-in", "never"},
         std::nullopt,
         R"({"released":4000000005})"},
        {{"release", "--channel", "dev", "--version", "1.0"},
         std::nullopt,
         R"({"released":4000000006})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.settings);
        const auto started = now();
        const auto result = run(step.command);
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        const auto manifest = channelManifest(step.command[2]);
        if (step.expiresIn) {
            ASSERT_TRUE(manifest.expires.has_value());
            // The expiry counts from a moment between the two clock readings, so it must lie
            // between each of them plus the duration. With 2d that is 48 hours after the start at
            // the earliest.
            EXPECT_GE(*manifest.expires, started + *step.expiresIn);
            EXPECT_LE(*manifest.expires, now() + *step.expiresIn);
            const std::string text = "\"expires\":\"" + formatRfc3339Utc(*manifest.expires) + "\"}";
            // The expiry must be the last member of the document, with nothing after the closing
            // brace.
            EXPECT_TRUE(readFile(store() / step.command[2] / "server.json").ends_with(text));
        } else {
            EXPECT_EQ(manifest.expires, std::nullopt);
        }
        // Compares the whole file, so it also shows that never removes the stored duration rather
        // than saving the word.
        EXPECT_EQ(readFile(store() / "store.json"), step.settings);
    }
}

// Covers a missing unit or number, zero, a sign, an unknown or capital unit, a space, a fraction,
// a leading zero, values too large and an empty value. Exit code 2 marks a command line that
// cannot be used, unlike the 1 given for a refusal that depends on the store.
TEST_F(ReleaseCounter, RefusesADurationItCannotRead) {
    for (const std::string duration : {"30", "d", "0d", "-1d", "1w", "30 d", "1.5d", "30D", "030d",
                                       "9999999999d", "36601d", ""}) {
        SCOPED_TRACE(duration);
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"release", "--channel", "live", "--version", "1.0", "--expires-in", duration},
                 {"refresh", "--channel", "live", "--expires-in", duration},
                 {"publish", "--channel", "live", "--version", "3.0", "--from", build().string(),
                  "--expires-in", duration}}) {
            const auto result = run(command);
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_EQ(result.errors,
                      "tellur-publish: --expires-in must be a whole number followed by s, m, h or "
                      "d (such as 30d), "
                      "or never (see tellur-publish --help)\n");
        }
        // The set-up only added builds, which creates neither of the first two paths, so finding
        // one would mean that a refused command had written.
        EXPECT_FALSE(fs::exists(store() / "store.json"));
        EXPECT_FALSE(fs::exists(store() / "live"));
        EXPECT_FALSE(fs::exists(store() / "builds/3.0"));
    }
}

}  // namespace
}  // namespace tl::installer::testing
