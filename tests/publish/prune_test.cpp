/*
 * Runs the prune command on a store with four builds, two named by channels and two replaced, and
 * compares what is left in builds/ and blobs/. The fixture makes the store with the real tool and
 * keeps a copy of each manifest, so a test can tell what a build needed even after prune has
 * removed it. Time is simulated by setting file times or editing history.json, never by waiting.
 * The tests cover the grace period, files that no manifest names, the order of deletion, and
 * refusals that must leave the store as it was.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "publish/publish_test_support.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Four builds, each with a file of its own, a script that changes (and travels as a patch
// from the build before) and a file they all share. 1.0 and then 2.0 were on live, 3.0 and
// then 4.0 on dev, so 1.0 and 3.0 are named by no channel.
class Prune : public PublishTest {
  protected:
    void SetUp() override {
        for (int i = 1; i <= 4; ++i) {
            const std::string version = std::to_string(i) + ".0";
            // Clears the folder so that nothing of the previous build is carried into this one.
            fs::remove_all(build());
            // The seed i gives each build its own own.bin, while seed 99 gives all of them the
            // same shared.bin and so a single blob, which must stay as long as one remaining build
            // names it.
            makeBuild(build(),
                      {{"node.exe", "node"},
                       {"services/hosting/main.mjs", textLines(2000 + i)},
                       {"own.bin", randomBytes(3000, i)},
                       {"shared.bin", randomBytes(3000, 99)}},
                      {});
            writeFile(build() / "TellurServer.exe", "launcher");
            // The releases come after this loop, so no channel offers a base yet and the patch
            // starts from the build added just before. 1.0 has none to start from.
            ASSERT_EQ(addVersion(version, {"--patch-from-versions", "1"}).exitCode, 0);
            // Added one after the other, as a studio would.
            fs::last_write_time(store() / "builds" / version / "server.json",
                                fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
            // Kept in memory because prune deletes the manifest together with its build.
            manifests_[version] = manifest("builds/" + version);
        }
        ASSERT_EQ(release("1.0", "live").exitCode, 0);
        ASSERT_EQ(release("2.0", "live").exitCode, 0);
        ASSERT_EQ(release("3.0", "dev").exitCode, 0);
        ASSERT_EQ(release("4.0", "dev").exitCode, 0);
    }

    ServerManifest manifest(const std::string& folder) const {
        return parseServerManifest(readFile(store() / folder / "server.json"), kTestPublicKey);
    }
    ChildResult prune(const std::vector<std::string>& extra) const {
        std::vector<std::string> arguments{"prune", "--store", store().string(), "--public-key",
                                           std::string(kTestPublicKeyText)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runPublishTool(arguments);
    }

    std::set<std::string> builds() const {
        std::set<std::string> versions;
        for (const auto& entry : fs::directory_iterator(store() / "builds"))
            versions.insert(entry.path().filename().string());
        return versions;
    }
    std::set<std::string> blobs() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(store() / "blobs"))
            names.insert(entry.path().filename().string());
        return names;
    }
    // What a build's manifest needs in blobs/: what it names, and the base each patch starts
    // from, which verify applies it to.
    std::set<std::string> namedBy(const std::string& version) const {
        std::set<std::string> names;
        // Reads the saved manifest rather than the store, so this also works for a build that is
        // already gone.
        const auto& m = manifests_.at(version);
        std::vector<ManifestFile> entries{*m.launcher};
        entries.insert(entries.end(), m.files.begin(), m.files.end());
        for (const auto& entry : entries) {
            names.insert(entry.sha256);
            // A packedSize of 0 means that the file has no compressed copy.
            if (entry.packedSize)
                names.insert(entry.sha256 + ".zst");
            for (const auto& patch : entry.patches) {
                names.insert(entry.sha256 + ".from-" + patch.from + ".zst");
                names.insert(patch.from);
            }
        }
        return names;
    }
    // The result refers into manifests_ and stays valid for the whole test.
    const ManifestFile& file(const std::string& version, const std::string& path) const {
        for (const auto& entry : manifests_.at(version).files) {
            if (entry.path == path)
                return entry;
        }
        throw std::runtime_error("no " + path);
    }
    // Moves the moment `version` stopped being named into the past.
    void unnamedFor(const std::string& version, std::chrono::hours age) {
        // Rewrites one entry of history.json and leaves the rest as it was. An age of 192 hours
        // makes the version look as if it had lost its channel eight days ago. The time is cut to
        // whole seconds before it is formatted.
        auto history = nlohmann::json::parse(readFile(store() / "history.json"));
        history["unnamedSince"][version] = formatRfc3339Utc(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - age));
        writeFile(store() / "history.json", history.dump());
    }

    std::map<std::string, ServerManifest> manifests_;
};

TEST_F(Prune, RemovesUnnamedBuildsBeyondTheNewestAndWhatOnlyTheyNeed) {
    const auto before = blobs();
    // --keep counts the newest builds whether a channel names them or not: the 1 is 4.0, which dev
    // holds anyway, so 3.0 gains nothing from it. 2.0 stays because live names it.
    const auto result = prune({"--keep", "1", "--grace", "0"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(builds(), (std::set<std::string>{"2.0", "4.0"}));
    EXPECT_TRUE(result.errors.starts_with("tellur-publish: pruned 2 builds (3.0, 1.0), "))
        << result.errors;

    // Kept: everything 2.0 and 4.0 need, with 3.0's script, which 4.0's travels as a patch
    // from. Gone: the rest that 1.0 and 3.0 named.
    std::set<std::string> expected = namedBy("2.0");
    // Names that both builds need are already in the set and are not added twice.
    expected.merge(namedBy("4.0"));
    // Checks the premise: the expected blobs include 3.0's script, although 3.0 itself is removed,
    // because verify needs it to apply the patch.
    ASSERT_EQ(file("4.0", "services/hosting/main.mjs").patches.at(0).from,
              file("3.0", "services/hosting/main.mjs").sha256);
    EXPECT_EQ(blobs(), expected);
    EXPECT_FALSE(blobs().contains(file("1.0", "own.bin").sha256));
    EXPECT_FALSE(blobs().contains(file("3.0", "own.bin").sha256));
    // 1.0 is gone, but 2.0 and 4.0 name the same blob.
    EXPECT_TRUE(blobs().contains(file("1.0", "shared.bin").sha256));
    EXPECT_LT(blobs().size(), before.size());

    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // Nothing left to do.
    const auto again = prune({"--keep", "1", "--grace", "0"});
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    // The whole report is compared: one run must have removed everything that was due, so the
    // second counts nothing and keeps the same two builds.
    EXPECT_EQ(again.errors,
              "tellur-publish: pruned 0 builds, 0 blobs and 0 patches (0 B); kept 2 builds (4.0, "
              "2.0)\n");
}

TEST_F(Prune, WaitsTheGracePeriodFromWhenNoChannelNamedABuild) {
    // Released and then replaced moments ago: within the default grace period of seven days.
    const auto before = blobs();
    // With --keep 0 the grace period is all that still protects 1.0 and 3.0.
    const auto waiting = prune({"--keep", "0"});
    ASSERT_EQ(waiting.exitCode, 0) << waiting.errors;
    EXPECT_EQ(builds(), (std::set<std::string>{"1.0", "2.0", "3.0", "4.0"}));
    EXPECT_EQ(blobs(), before);
    EXPECT_NE(waiting.errors.find("tellur-publish: within the grace period: 3.0, 1.0, the first "
                                  "due at "),
              std::string::npos)
        << waiting.errors;

    // Eight days are past the default of seven and six are not, so the first prune below takes 1.0
    // alone. With 5d the six days of 3.0 are enough too.
    unnamedFor("1.0", std::chrono::hours(24 * 8));
    unnamedFor("3.0", std::chrono::hours(24 * 6));
    ASSERT_EQ(prune({"--keep", "0"}).exitCode, 0);
    EXPECT_EQ(builds(), (std::set<std::string>{"2.0", "3.0", "4.0"}));
    ASSERT_EQ(prune({"--keep", "0", "--grace", "5d"}).exitCode, 0);
    EXPECT_EQ(builds(), (std::set<std::string>{"2.0", "4.0"}));
    EXPECT_EQ(verify().exitCode, 0);
    // A pruned build's entry leaves the history with it, so the file does not collect versions
    // that no longer exist.
    EXPECT_FALSE(
        nlohmann::json::parse(readFile(store() / "history.json"))["unnamedSince"].contains("1.0"));
}

TEST_F(Prune, AStoreWithoutHistoryStartsTheClockAtTheFirstPrune) {
    // Without the file prune cannot know how long 1.0 and 3.0 have been unnamed. It has to record
    // the present moment and remove nothing, rather than take them for overdue.
    fs::remove(store() / "history.json");
    ASSERT_EQ(prune({"--keep", "0"}).exitCode, 0);
    EXPECT_EQ(builds().size(), 4u);
    const auto history = nlohmann::json::parse(readFile(store() / "history.json"));
    EXPECT_TRUE(history["unnamedSince"].contains("1.0"));
    EXPECT_TRUE(history["unnamedSince"].contains("3.0"));
    // live names 2.0, so no clock runs for it.
    EXPECT_FALSE(history["unnamedSince"].contains("2.0"));
}

TEST_F(Prune, AFileNoManifestNamesGoesOnceItIsOlderThanTheGracePeriod) {
    // 64 hex digits, alone or followed by .zst, have the form of a blob's name, so prune treats
    // such files as the store's own. notes.txt has not and must stay whatever its age.
    const std::string young(64, 'a'), old = std::string(64, 'b') + ".zst";
    const std::string stranger = "notes.txt";
    for (const auto& name : {young, old, stranger})
        writeFile(store() / "blobs" / name, "left by an interrupted add");
    // No history covers a file that no manifest names, so its age is taken from its last write.
    // This one is eight days old, past the default of seven, while young keeps the time it was
    // written.
    fs::last_write_time(store() / "blobs" / old,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::last_write_time(store() / "blobs" / stranger,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Keeps all four builds, so that only the stray files are in question.
    const auto result = prune({"--keep", "4"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(fs::exists(store() / "blobs" / young));
    EXPECT_FALSE(fs::exists(store() / "blobs" / old));
    EXPECT_TRUE(fs::exists(store() / "blobs" / stranger)) << "not a name the store gives";
    EXPECT_NE(result.errors.find("within the grace period: 1 files in blobs/ that no manifest "
                                 "names"),
              std::string::npos)
        << result.errors;
}

// A launcher reading the store meanwhile finds no manifest whose blobs are gone.
TEST_F(Prune, RemovesTheManifestsBeforeTheBlobs) {
    // The final state of the store cannot show the order of deletion, but inotify reports events
    // in the order they happen. Non-blocking, so that the read loop below ends with an error once
    // the queue is empty instead of waiting for ever.
    const int fd = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::map<int, std::string> watches;
    // All three folders share one descriptor, so their events arrive in a single sequence. The map
    // turns the watch number in an event back into the folder's name. The watches have to be in
    // place before prune runs.
    for (const auto& folder : {store() / "builds/1.0", store() / "builds/3.0", store() / "blobs"})
        watches[::inotify_add_watch(fd, folder.c_str(), IN_DELETE)] = folder.filename().string();
    ASSERT_EQ(prune({"--keep", "0", "--grace", "0"}).exitCode, 0);

    std::vector<std::string> deleted;
    // One read returns several events of different lengths, packed one after the other. The
    // alignment is needed because they are read in place as inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An event without a name has len 0, such as the one that reports the end of a watch
            // when its folder is removed.
            if (event->len)
                deleted.push_back(watches[event->wd] + "/" + event->name);
            // len includes the padding after the name, so this step lands exactly on the next
            // event.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    // Two manifests and at least one blob. This also has to stop the test before begin() + 2 could
    // run past the end.
    ASSERT_GE(deleted.size(), 3u);
    // Compared as a set because either manifest may go first, as long as both go before any blob.
    EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.begin() + 2),
              (std::set<std::string>{"1.0/server.json", "3.0/server.json"}));
    for (std::size_t i = 2; i < deleted.size(); ++i)
        EXPECT_TRUE(deleted[i].starts_with("blobs/")) << deleted[i];
}

TEST_F(Prune, RefusesWhatItCannotActOn) {
    const auto before = blobs();
    // The messages are compared whole, so a change of wording in the tool has to be made here too.
    const struct {
        std::vector<std::string> extra;
        int exitCode;
        std::string errors;
    } cases[] = {
        {{},
         2,
         "tellur-publish: prune: --keep is required\n\nUsage: tellur-publish prune --store DIR "
         "--public-key HEX --keep N [--grace DURATION]\n"},
        {{"--keep", "-1"},
         2,
         "tellur-publish: --keep must be a number from 0 to 10000 (see tellur-publish --help)\n"},
        {{"--keep", "1", "--grace", "7"},
         2,
         "tellur-publish: --grace must be 0 or a whole number followed by s, m, h or d (such as "
         "7d) (see tellur-publish --help)\n"},
        {{"--keep", "1", "--grace", "never"},
         2,
         "tellur-publish: --grace must be 0 or a whole number followed by s, m, h or d (such as "
         "7d) (see tellur-publish --help)\n"},
    };
    for (const auto& c : cases) {
        const auto result = prune(c.extra);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.errors, c.errors);
    }
    // A manifest that does not verify: prune cannot tell what it names, so nothing goes.
    std::string damaged = readFile(store() / "builds/1.0/server.json");
    // One changed byte is enough for the signature check to fail.
    damaged.back() = ' ';
    writeFile(store() / "builds/1.0/server.json", damaged);
    // These options would remove 1.0 and 3.0 from an intact store, so finding all builds and blobs
    // afterwards shows that prune checked the manifests before it deleted anything.
    const auto refused = prune({"--keep", "0", "--grace", "0"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errors,
              "tellur-publish: cannot prune: " + (store() / "builds/1.0/server.json").string() +
                  ": Manifest signature rejected\n");
    EXPECT_EQ(builds().size(), 4u);
    EXPECT_EQ(blobs(), before);
}

}  // namespace
}  // namespace tl::installer::testing
