/*
 * Runs the real update watcher thread against a scripted local HTTP server and an installed root
 * at version 1.0. A test publishes builds into the served store, starts the thread through
 * watch(), and waits on observable signs such as request counts, the "update-pending" marker or
 * pendingVersion. It then stops the thread and checks the output, the root and the requests. The
 * UpdateWatch object is shared with the thread, so its pendingVersion and stop are used under its
 * mutex while the thread runs and freely before the start or after the join.
 */
#include "supervisor/update_watch.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "state/current_version.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/server_builds.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class UpdateWatcher : public TempDirTest {
  protected:
    // Publishes the running version on both channels, so a test sees an update only if it
    // publishes one itself. The zero interval makes the checks follow one another without a pause.
    void SetUp() override {
        server_.serveFolder(store());
        options_.root = root();
        options_.server = native(server_.url());
        options_.channel = "live";
        options_.interval = 0;
        prepareInstalledRoot(root(), "1.0");
        publishServerBuild(store(), builds(), "1.0", "live");
        publishServerBuild(store(), builds(), "1.0", "dev");
    }

    fs::path root() const { return dir() / "root"; }
    fs::path store() const { return dir() / "store"; }
    fs::path builds() const { return dir() / "builds"; }
    fs::path marker() const { return root() / "update-pending"; }
    // Counts since the server started, not since the last case; loops over cases have to compare
    // against an earlier count.
    std::size_t requestsFor(const std::string& target) const {
        return server_.requestsFor(target).size();
    }

    // Waits (a minute at most) until `done` holds; false when it never did.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs the watcher as the run loop does for one server run: the thread starts, `during`
    // plays the server's lifetime, then stop is set under the lock, the thread is woken and
    // joined. Returns what the watcher printed, apart from the install's progress lines.
    std::string watch(UpdateWatch& watch, const std::string& current,
                      const std::function<void()>& during) {
        ::testing::internal::CaptureStdout();
        // std::thread copies its arguments, so std::ref is needed for the thread to work on this
        // very object; otherwise stop would never reach it.
        watch.thread = std::thread(watchForUpdates, std::ref(watch), current);
        const auto stop = [&watch] {
            {
                // Setting stop under the lock keeps the wake-up from being lost: the watcher
                // cannot be between its look at stop and the start of its wait at that moment.
                std::lock_guard lock(watch.mutex);
                watch.stop = true;
            }
            watch.wake.notify_all();
            watch.thread.join();
        };
        try {
            during();
        } catch (...) {
            stop();  // a thread still running would end the whole test program
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        // A failed ASSERT in `during` only returns from that function, so control still gets here
        // and the thread is joined.
        stop();
        // The output is taken after the join, so the watcher's last line is in it.
        return withoutProgress(::testing::internal::GetCapturedStdout());
    }

    // Lets the watcher run until it has made `checks` more checks after `ready` held.
    std::function<void()> checksAfter(std::function<bool()> ready, std::size_t checks) {
        // Captures by value, because the returned function runs after this call has ended.
        return [this, ready, checks] {
            ASSERT_TRUE(eventually(ready));
            // Counting starts once `ready` holds. A check may be under way at that moment, but the
            // thread works through its checks in turn, so each new request shows that the check
            // before it is over.
            const auto seen = requestsFor(manifestTarget());
            ASSERT_TRUE(eventually([&] { return requestsFor(manifestTarget()) >= seen + checks; }));
        };
    }

    // Built from the channel at the time of the call, so it follows a test that switches
    // options_.channel.
    std::string manifestTarget() const { return "/" + options_.channel + "/server.json"; }

    // Every blob the watcher fetched was fetched once.
    void expectNoBlobTwice() const {
        // Counts downloads per address. A second fetch of the same blob would mean that a prepared
        // build was downloaded again.
        std::map<std::string, int> fetched;
        for (const auto& request : server_.requests()) {
            if (request.target.rfind("/blobs/", 0) == 0)
                ++fetched[request.target];
        }
        for (const auto& [target, times] : fetched)
            EXPECT_EQ(times, 1) << target;
    }

    ScriptedHttpServer server_;
    // Tests that change the channel or interval do so before they construct their UpdateWatch from
    // it.
    LaunchOptions options_;
};

std::string line(const std::string& text) {
    return "[Tellur Server] " + text + "\n";
}

std::string readyLine(const std::string& version) {
    return line("Update " + version + " is ready. It installs when no players are connected.");
}

TEST_F(UpdateWatcher, PrintsNothingWhenNothingIsNew) {
    struct Case {
        const char* name;
        std::string published;
        std::optional<std::string> pending;
    };
    // The second row runs 1.0 with 1.1 published and already pending, so the watcher has to
    // compare with the prepared version as well as the running one.
    const std::vector<Case> cases{
        {"published equals the running version", "1.0", std::nullopt},
        {"published equals the prepared version", "1.1", "1.1"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        publishServerBuild(store(), builds(), testCase.published, "live");
        UpdateWatch run(options_);
        run.pendingVersion = testCase.pending;
        const auto requestsBefore = server_.requests().size();

        // The condition holds at once, so this simply lets three checks be requested.
        const auto output = watch(run, "1.0", checksAfter([] { return true; }, 3));

        EXPECT_EQ(output, "");
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_EQ(run.pendingVersion, testCase.pending);
        const auto requests = server_.requests();
        // Looks only at requests made in this round; asking for the manifest is fine, but a blob
        // would mean a download.
        for (std::size_t index = requestsBefore; index < requests.size(); ++index) {
            EXPECT_NE(requests[index].target.rfind("/blobs/", 0), 0u) << requests[index].target;
        }
    }
}

TEST_F(UpdateWatcher, PreparesANewBuildBesideTheRunningOneOnce) {
    struct Case {
        std::string channel;
        std::string displayName;
    };
    for (const auto& testCase : std::vector<Case>{{"live", "Live"}, {"dev", "Dev"}}) {
        SCOPED_TRACE(testCase.channel);
        // A marker left by the live round would satisfy the wait of the dev round before anything
        // was prepared.
        fs::remove(marker());
        options_.channel = testCase.channel;
        const std::string version = "2.0-" + testCase.channel;
        publishServerBuild(store(), builds(), version, testCase.channel);
        UpdateWatch run(options_);

        const auto output = watch(run, "1.0", checksAfter([&] { return fs::exists(marker()); }, 3));

        // The comparison is exact, so the further checks after the marker appeared must not
        // announce the build again.
        EXPECT_EQ(output,
                  line(testCase.displayName + " build " + version + " found. Downloading.") +
                      readyLine(version));
        EXPECT_EQ(readFile(marker()), version);
        EXPECT_EQ(run.pendingVersion, version);
        EXPECT_TRUE(fs::exists(root() / "versions" / version / "node.exe"));
        EXPECT_TRUE(
            fs::exists(root() / "versions" / version / "services" / "hosting" / "main.mjs"));
        EXPECT_TRUE(fs::exists(root() / "versions" / "1.0" / "node.exe"))
            << "the running build stays";
        EXPECT_EQ(readCurrentVersion(root()), "1.0") << "activation belongs to the run loop";
        expectNoBlobTwice();
    }
}

TEST_F(UpdateWatcher, ALaterBuildReplacesThePreparedOne) {
    UpdateWatch run(options_);
    publishServerBuild(store(), builds(), "1.1", "live");

    const auto output = watch(run, "1.0", [&] {
        ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
        // Published while the watcher runs, with 1.1 prepared but 1.0 still running, so the next
        // checks meet a version newer than the pending one.
        publishServerBuild(store(), builds(), "1.2", "live");
        // The marker is read once the watcher has ended: a reader holding it open at the
        // moment of its replacement makes the replacement fail on Windows.
        const auto preparedLater = [&run] {
            std::lock_guard lock(run.mutex);
            return run.pendingVersion == "1.2";
        };
        // The function is built and called at once, as the wait belongs inside this lifetime.
        checksAfter(preparedLater, 3)();
    });

    EXPECT_EQ(output, line("Live build 1.1 found. Downloading.") + readyLine("1.1") +
                          line("Live build 1.2 found. Downloading.") + readyLine("1.2"));
    EXPECT_EQ(readFile(marker()), "1.2");
    EXPECT_EQ(run.pendingVersion, "1.2");
    // Preparing 1.2 does not remove 1.1; pruning comes with a switch, which the watcher does not
    // make.
    EXPECT_TRUE(fs::exists(root() / "versions" / "1.1" / "node.exe"));
    EXPECT_TRUE(fs::exists(root() / "versions" / "1.2" / "node.exe"));
}

TEST_F(UpdateWatcher, AccessDeniedIsPrintedAtEveryCheck) {
    server_.route("/channels.json", Response::answer(403));
    UpdateWatch run(options_);

    const auto output = watch(run, "1.0", [&] {
        // Counts requests rather than printed lines, because the output is captured and cannot be
        // read until the watcher has ended.
        ASSERT_TRUE(eventually([&] { return requestsFor("/channels.json") >= 3; }));
    });

    const auto lines = splitLines(output);
    // Both numbers are final here, as the thread has been joined. A refusal is therefore not
    // retried within a check, nor is the repeated message suppressed.
    EXPECT_EQ(lines.size(), requestsFor("/channels.json")) << "one line per check";
    for (const auto& printed : lines) {
        EXPECT_EQ(printed,
                  "[Tellur Server] Update check failed: Access denied by the Tellur server. (" +
                      server_.url() + "channels.json)");
    }
    EXPECT_FALSE(run.pendingVersion);
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UpdateWatcher, FailedChecksAreReportedAndTheWatcherGoesOn) {
    struct Case {
        const char* name;
        Response answer;
    };
    std::vector<Case> cases;
    cases.push_back({"server error", Response::answer(500)});
    cases.push_back({"connection dropped", Response::drop()});
    // Taken by non-const reference because the answer is moved into the server's route; each row
    // can be used once.
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        server_.route("/channels.json", std::move(testCase.answer));
        // The second row starts with the requests of the first already counted, so the target
        // below is relative.
        const auto seen = requestsFor("/channels.json");
        UpdateWatch run(options_);

        const auto output = watch(run, "1.0", [&] {
            ASSERT_TRUE(eventually([&] { return requestsFor("/channels.json") >= seen + 4; }));
        });

        const auto lines = splitLines(output);
        // Asks for fewer lines than the four requests awaited, so the test also holds when one
        // check makes several requests before it gives up.
        EXPECT_GE(lines.size(), 2u) << "the watcher keeps checking after a failure";
        for (const auto& printed : lines) {
            EXPECT_EQ(printed.rfind("[Tellur Server] Update check failed: ", 0), 0u) << printed;
        }
        EXPECT_FALSE(run.pendingVersion);
    }
}

// A one-shot update or a setup in the same root holds it; the watcher keeps out of its way
// and tries again at the next check.
TEST_F(UpdateWatcher, ARootHeldByAnotherLauncherSkipsTheCheck) {
    publishServerBuild(store(), builds(), "1.1", "live");
    // Takes the same lock the watcher needs, in the place of another launcher.
    auto held = FileLock::tryAcquire(root() / "install.lock");
    ASSERT_TRUE(held);
    UpdateWatch run(options_);

    // There is no event to wait for when a check is skipped. With a zero interval, 300
    // milliseconds leave room for many attempts, none of which may print or send a request.
    const auto output =
        watch(run, "1.0", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });

    EXPECT_EQ(output, "");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(run.pendingVersion);
    EXPECT_FALSE(fs::exists(root() / "versions" / "1.1"));

    // Releases the lock. The first UpdateWatch has stop set for good, so a new one is needed to
    // show that the check now goes through.
    held.reset();
    UpdateWatch next(options_);
    const auto prepared = [&next] {
        std::lock_guard lock(next.mutex);
        return next.pendingVersion.has_value();
    };
    watch(next, "1.0", checksAfter(prepared, 1));
    EXPECT_EQ(next.pendingVersion, "1.1");
}

TEST_F(UpdateWatcher, AMarkerThatCannotBeWrittenLeavesThePendingVersion) {
    // Makes the marker's path a folder that is not empty, so moving the new marker over it fails.
    fs::create_directories(marker() / "in the way");
    publishServerBuild(store(), builds(), "1.1", "live");
    UpdateWatch run(options_);

    const auto prepared = [&run] {
        std::lock_guard lock(run.mutex);  // the watcher may be setting it right now
        return run.pendingVersion.has_value();
    };
    const auto output = watch(run, "1.0", checksAfter(prepared, 3));

    const auto lines = splitLines(output);
    // One announcement and one failure, although more checks follow: the pending version is
    // already set by then, so those checks find nothing new and do not try the marker again.
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[0], "[Tellur Server] Live build 1.1 found. Downloading.");
    EXPECT_EQ(lines[1].rfind("[Tellur Server] Update check failed: ", 0), 0u) << lines[1];
    EXPECT_EQ(run.pendingVersion, "1.1") << "the run loop still activates the prepared build";
    expectNoBlobTwice();
}

TEST_F(UpdateWatcher, EndsAtOnceWhenTheServerEndsDuringTheWait) {
    // One hour in seconds, so no check can fall due while the test runs.
    options_.interval = 3600;
    for (const bool stopBeforeStart : {true, false}) {
        SCOPED_TRACE(stopBeforeStart ? "stopped before the thread ran" : "stopped while waiting");
        publishServerBuild(store(), builds(), "1.1", "live");
        UpdateWatch run(options_);
        // Set before the thread exists, so no lock is needed. The watcher must look at stop before
        // it waits, since the wake-up may come before its wait begins.
        run.stop = stopBeforeStart;
        const auto requestsBefore = server_.requests().size();

        // With an hour's interval, a watcher that did not end at the wake-up would hold the
        // join far beyond the test's time limit.
        const auto output = watch(run, "1.0", [] {});

        EXPECT_EQ(output, "");
        // A newer build is published, so any check would show up as a request. None may come,
        // which also means that the watcher waits before its first check.
        EXPECT_EQ(server_.requests().size(), requestsBefore) << "no check after the server ended";
        EXPECT_FALSE(run.pendingVersion);
    }
}

TEST_F(UpdateWatcher, AServerEndingDuringADownloadLetsItFinishUnannounced) {
    publishServerBuild(store(), builds(), "1.1", "live");
    // Every blob answers slowly, so the server can end while the build is downloading.
    std::vector<std::string> blobs;
    for (const auto& entry : fs::directory_iterator(store() / "blobs")) {
        Response slow = Response::ok(readFile(entry.path()));
        // 1.5 seconds per blob is far longer than the 5 milliseconds between two looks at the
        // request count, so the stop arrives while the transfer is going on.
        slow.bodyDelay = std::chrono::milliseconds(1500);
        const std::string target = "/blobs/" + entry.path().filename().string();
        server_.route(target, std::move(slow));
        blobs.push_back(target);
    }
    UpdateWatch run(options_);

    const auto output = watch(run, "1.0", [&] {
        // Any blob will do, as the order of the downloads does not matter; the first request
        // proves that the download has begun.
        ASSERT_TRUE(eventually([&] {
            for (const auto& blob : blobs) {
                if (requestsFor(blob) > 0)
                    return true;
            }
            return false;
        }));
    });

    // The "ready" line is missing on purpose: once stop is set, a finished build is neither
    // announced nor marked as pending, though its files stay in "versions".
    EXPECT_EQ(output, line("Live build 1.1 found. Downloading."));
    EXPECT_TRUE(fs::exists(root() / "versions" / "1.1" / "node.exe")) << "the download completes";
    EXPECT_TRUE(fs::exists(root() / "versions" / "1.1" / "services" / "hosting" / "main.mjs"));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(run.pendingVersion);
}

}  // namespace
}  // namespace tl::installer::testing
