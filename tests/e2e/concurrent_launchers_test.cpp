/*
 * Checks that one launcher at a time works on an install root. The fixture publishes 1.0.0 to a
 * store behind a scripted HTTP server, and runOnce starts a real launcher against it. One test
 * keeps a first launcher waiting for an answer while a second tries the same root; the other holds
 * install.lock from the test process itself. The refused launcher must end without a request and
 * without touching the root.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/release_store.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

using namespace std::chrono_literals;

// Two real launchers on one install root, the first held up by a slow release server.
class ConcurrentLaunchers : public TempDirTest {
  protected:
    // The order matters: the store folder must exist before publish fills it, and the build before
    // it can be published.
    ConcurrentLaunchers() {
        launcher_ = installTestLauncher(dir() / "download");
        root_ = dir() / "root";
        const auto store = dir() / "store";
        std::filesystem::create_directories(store);
        makeBuild(dir() / "build",
                  {{"node.exe", "#!/bin/sh\n"}, {"services/hosting/main.mjs", "1"}},
                  TELLUR_TEST_LAUNCHER);
        publish(store, dir() / "build", "1.0.0", "live");
        server_.serveFolder(store);
    }

    ChildResult runOnce() {
        return runChild(launcher_, {"--once", "--root", root_.string(), "--server", server_.url()},
                        isolatedLauncherOptions(dir() / "home"));
    }

    std::string busyLine() const {
        return "[Tellur Server] Error: Another Tellur Server launcher is updating " +
               root_.string() + ". Try again when it has finished.\n";
    }

    std::filesystem::path launcher_, root_;
    ScriptedHttpServer server_;
};

TEST_F(ConcurrentLaunchers, ASecondOneShotUpdateLeavesTheRootToTheFirst) {
    // The scripted route replaces the served file, so it has to answer with the same bytes.
    const auto index = readFile(dir() / "store" / "channels.json");
    // The first request waits 6 seconds for its answer. That is the window in which the second
    // launcher must start, be refused and end.
    server_.routeSequence("/channels.json", {Response::ok(index).delayed(6s), Response::ok(index)});

    ChildResult first;
    std::thread firstRun([&] { first = runOnce(); });
    // Once the request has arrived, the first launcher is known to be inside its update.
    while (server_.requestsFor("/channels.json").empty())
        std::this_thread::sleep_for(5ms);

    const auto second = runOnce();
    // Counted before the join, because the first launcher goes on to fetch more once its answer
    // arrives. The single request is its own.
    const auto requestsDuringSecond = server_.requests().size();
    firstRun.join();

    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.output, busyLine() + "Press Enter to close.\n");
    EXPECT_EQ(requestsDuringSecond, 1u) << "the second launcher talked to the release server";

    ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
    EXPECT_EQ(readFile(root_ / "current.json"), "{\"version\":\"1.0.0\"}");
    EXPECT_EQ(readFile(root_ / "versions" / "1.0.0" / "services" / "hosting" / "main.mjs"), "1");
}

TEST_F(ConcurrentLaunchers, AHeldRootIsNotTouched) {
    // The lock file lives inside the root, so the folder has to exist first.
    std::filesystem::create_directories(root_);
    auto held = FileLock::tryAcquire(root_ / "install.lock");
    ASSERT_TRUE(held);

    const auto refused = runOnce();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.output, busyLine() + "Press Enter to close.\n");
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root_))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"install.lock"});
    EXPECT_TRUE(server_.requests().empty());

    // Letting go of the lock is the only change between the refused run and the one that succeeds.
    held.reset();
    const auto done = runOnce();
    EXPECT_EQ(done.exitCode, 0) << done.output << done.errors;
}

}  // namespace
}  // namespace tl::installer::testing
