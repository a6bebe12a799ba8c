/*
 * Checks how a release moves a channel to an added build: which files change, in what order they
 * are put in place, and what is refused without touching the store. Tests add builds through the
 * fixture, run the tool and read back the signed index and manifests with the test's public key.
 * Locking is tested by holding the store's lock file in the test itself, and the order of writes
 * by watching the folders for renames while a release runs.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "publish/publish_test_support.h"
#include "release/channel_index.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

class Release : public PublishTest {
  protected:
    // Empties the build folder first, so that no file of an earlier version slips into this one. A
    // failed assertion here returns from this helper only; the calling test goes on, with the
    // failure recorded.
    void addBuildWith(const std::string& version, const std::string& content) {
        std::filesystem::remove_all(build());
        makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", content}}, {});
        writeFile(build() / "TellurServer.exe", "launcher");
        const auto added = addVersion(version);
        ASSERT_EQ(added.exitCode, 0) << added.errors;
    }
    ChannelIndex index() const {
        return parseChannelIndex(readFile(store() / "channels.json"), kTestPublicKey);
    }
    std::string manifestVersion(const std::string& channel) const {
        return parseServerManifest(readFile(store() / channel / "server.json"), kTestPublicKey)
            .version;
    }
};

// Two publishers that both read channels.json and write it back would lose one release.
TEST_F(Release, AStoreHeldByAnotherPublisherIsRefusedUntouched) {
    addBuildWith("1.0", "one");
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    addBuildWith("2.0", "two");
    // Taken before the lock is acquired, so the comparison at the end also covers the lock file
    // and would notice any file added, removed or changed meanwhile.
    const auto before = filesBelow(store());
    auto held = FileLock::tryAcquire(store() / "publish.lock");
    ASSERT_TRUE(held);

    const auto released = release("2.0", "live");
    makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "three"}}, {});
    const auto added = addVersion("3.0");
    const auto refreshed = runPublishTool(
        {"refresh", "--key", key(), "--store", store().string(), "--channel", "live"});

    for (const auto* result : {&released, &added, &refreshed}) {
        EXPECT_EQ(result->exitCode, 1);
        const std::string refusal = "tellur-publish: another tellur-publish is writing to " +
                                    store().string() + "; try again when it has finished\n";
        // Compares only the end of the text, which leaves room for other output before the
        // refusal.
        EXPECT_TRUE(result->errors.ends_with(refusal)) << result->errors;
    }
    EXPECT_EQ(filesBelow(store()), before);
    // Letting go of the lock and repeating the same release shows that the lock was the only thing
    // in its way.
    held.reset();
    EXPECT_EQ(release("2.0", "live").exitCode, 0);
}

TEST_F(Release, AddedBuildIsOnNoChannelUntilReleased) {
    addBuildWith("1.0", "one");
    EXPECT_FALSE(std::filesystem::exists(store() / "channels.json"));
    EXPECT_FALSE(std::filesystem::exists(store() / "live"));
    EXPECT_TRUE(std::filesystem::exists(store() / "builds/1.0/server.json"));
}

TEST_F(Release, EachChannelMovesAloneAndTheOtherIsKept) {
    addBuildWith("1.0", "one");
    addBuildWith("2.0", "two");
    // A counter ahead of the clock makes each one known in advance.
    writeFile(store() / "store.json", R"({"released":4000000000})");
    struct Step {
        std::string channel, version;
        ChannelIndex expected;
        std::map<std::string, std::uint64_t> released;  // each channel's counter
    };
    // One counter serves both channels, and the numbers here are offsets from 4000000000.
    // Promoting 2.0 to live takes 3 while dev keeps 2; putting dev back on 1.0 takes 4, so an
    // older version still gets a newer counter.
    const std::vector<Step> steps = {
        {"live", "1.0", {{"live", "1.0"}}, {{"live", 1}}},
        {"dev", "2.0", {{"dev", "2.0"}, {"live", "1.0"}}, {{"dev", 2}, {"live", 1}}},
        {"live", "2.0", {{"dev", "2.0"}, {"live", "2.0"}}, {{"dev", 2}, {"live", 3}}},  // promotion
        {"dev", "1.0", {{"dev", "1.0"}, {"live", "2.0"}}, {{"dev", 4}, {"live", 3}}},  // going back
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.channel + " " + step.version);
        const auto result = release(step.version, step.channel);
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(index(), step.expected);
        // Goes through every channel released so far, not just the one that moved, so a change to
        // the other channel's manifest would be caught.
        for (const auto& [channel, version] : step.expected) {
            EXPECT_EQ(manifestVersion(channel), version);
            // The build's manifest as added, with the counter of its release on the channel.
            const std::string added = readFile(store() / "builds" / version / "server.json");
            // Skips the signature and newline (129 characters) and drops the closing brace, hence
            // 130, then adds the counter as the last member. A body {"a":1} would become
            // {"a":1,"released":4000000001}. The signatures are left out because they cover
            // different bodies.
            EXPECT_EQ(readFile(store() / channel / "server.json").substr(129),
                      added.substr(129, added.size() - 130) + ",\"released\":" +
                          std::to_string(4000000000 + step.released.at(channel)) + "}");
        }
        EXPECT_EQ(verify().exitCode, 0);
    }
}

// Names that arrive in `folders` by rename, in the order they arrived.
class RenameWatch {
  public:
    // The folders must already exist, as a watch cannot be set on a missing path. The descriptor
    // is non-blocking so that reading ends once the queue is empty instead of waiting for another
    // event.
    explicit RenameWatch(const std::vector<std::filesystem::path>& folders)
        : fd_(::inotify_init1(IN_NONBLOCK)) {
        for (const auto& folder : folders) {
            watches_[::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO)] =
                folder.filename().string();
        }
    }
    ~RenameWatch() { ::close(fd_); }
    // Takes the events out of the queue, so a second call would return only what arrived since the
    // first.
    std::vector<std::string> arrivals() {
        std::vector<std::string> names;
        // The kernel returns whole events, and a buffer too small for the next one makes the read
        // fail. This size holds many, even with the longest file names.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.push_back(watches_[event->wd] + "/" + event->name);
                // Events vary in length: len counts the name with its padding, so the next event
                // starts after the fixed part plus len. The name itself ends at its first null
                // byte.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

  private:
    int fd_;
    std::map<int, std::string> watches_;
};

// The channel's manifest is in place before channels.json names the version, so a launcher
// never finds an index that points at a manifest that is not there yet; and the store has
// recorded the manifest's counter before the manifest exists, so it is never handed out twice.
// The unserved history of releases follows.
TEST_F(Release, TheManifestGoesFirstThenTheIndex) {
    addBuildWith("1.0", "one");
    addBuildWith("2.0", "two");
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    // The first release comes before the watch because it creates the live folder. Only renames
    // that happen after this line are recorded.
    RenameWatch watch({store(), store() / "live"});
    ASSERT_EQ(release("2.0", "live").exitCode, 0);
    EXPECT_EQ(watch.arrivals(),
              (std::vector<std::string>{"store/store.json", "live/server.json",
                                        "store/channels.json", "store/history.json"}));
}

TEST_F(Release, RefusesWhatCannotBeReleased) {
    addBuildWith("1.0", "one");
    ASSERT_EQ(release("1.0", "live").exitCode, 0);
    const std::string live = readFile(store() / "live/server.json");

    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string version, channel;
        int exitCode;
        std::string message;
    };
    // Looks the path up afresh from the build's manifest at each call. It is used while the table
    // is built, for the message, and again to delete the blob, and gives the same path both times
    // because the manifest is not changed.
    const auto firstBlob = [&] {
        const auto m =
            parseServerManifest(readFile(store() / "builds/1.0/server.json"), kTestPublicKey);
        return store() / "blobs" / m.files.at(0).sha256;
    };
    // The cases share one store, and what a case damages stays damaged. The unusable index is
    // still in place when the last case runs, so its message also shows that missing blobs are
    // reported before the index is looked at.
    const std::vector<Case> cases = {
        {"unknown version", [] {}, "9.9", "live", 1,
         "version 9.9 is not in the store " + store().string() + "; add it first"},
        {"unknown channel", [] {}, "1.0", "beta", 2,
         "--channel must be live or dev (see tellur-publish --help)"},
        {"channel in capitals", [] {}, "1.0", "Live", 2,
         "--channel must be live or dev (see tellur-publish --help)"},
        {"version with a slash", [] {}, "a/b", "live", 1,
         "refused version \"a/b\": Invalid manifest path"},
        {"index signed by another key",
         [&] {
             writeFile(store() / "channels.json", std::string(128, '0') + "\n{\"live\":\"1.0\"}");
         },
         "1.0", "dev", 1,
         (store() / "channels.json").string() +
             " does not verify with this key: Manifest signature rejected"},
        {"missing blob", [&] { std::filesystem::remove(firstBlob()); }, "1.0", "dev", 1,
         "cannot release " + (store() / "builds/1.0/server.json").string() +
             ": the store lacks the blob of node.exe (" + firstBlob().string() +
             "); add the build again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto result = release(c.version, c.channel);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.errors, "tellur-publish: " + c.message + "\n");
        // Neither a refused release to dev nor one to live may leave a trace: dev has no folder at
        // all, and live keeps the exact bytes of its first release.
        EXPECT_FALSE(std::filesystem::exists(store() / "dev"));
        EXPECT_EQ(readFile(store() / "live/server.json"), live);
    }
}

}  // namespace
}  // namespace tl::installer::testing
