#include "engine/fetch_all.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/install_version.h"
#include "engine/release_client.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/native.h"
#include "support/nginx_server.h"
#include "support/scripted_http_server.h"
#include "support/squid_front.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using namespace std::chrono_literals;
using testing::messageOf;
using testing::mixedContent;
using testing::native;
using testing::readFile;
using testing::Response;
using testing::ScriptedHttpServer;
using testing::sha256Of;
using testing::writeFile;

constexpr std::size_t kWorkers = 8;
const std::string kLauncher = "launcher v1";

ManifestFile entryFor(const std::string& path, const std::string& content) {
    ManifestFile entry;
    entry.path = path;
    entry.size = content.size();
    entry.sha256 = sha256Of(content);
    return entry;
}

struct Build {
    ServerManifest manifest;
    std::vector<std::string> contents;  // by manifest index

    std::string blob(std::size_t index) const { return "/blobs/" + manifest.files[index].sha256; }
};

// `count` files named data/fileN, or data/dM/fileN with `perFolder` files in each folder;
// `contentOf` gives each one's bytes.
template <typename ContentOf>
Build buildOf(const std::string& version, std::size_t count, ContentOf contentOf,
              std::size_t perFolder = 0) {
    Build build;
    build.manifest.version = version;
    build.manifest.launcher = entryFor("TellurServer.exe", kLauncher);
    for (std::size_t i = 0; i < count; ++i) {
        build.contents.push_back(contentOf(i));
        const std::string folder =
            perFolder == 0 ? "data/" : "data/d" + std::to_string(i / perFolder) + "/";
        build.manifest.files.push_back(
            entryFor(folder + "file" + std::to_string(i), build.contents[i]));
    }
    return build;
}

// The active build 1.0.0 in an install root, and installs of newer builds beside it.
class ParallelInstall : public testing::TempDirTest {
  protected:
    ParallelInstall() {
        options_.root = dir() / "root";
        writeFile(root() / "TellurServer.exe", kLauncher);
        active_ = buildOf("1.0.0", 5, [](std::size_t i) { return "active " + std::to_string(i); });
        for (std::size_t i = 0; i < active_.contents.size(); ++i)
            writeFile(versions() / "1.0.0" / active_.manifest.files[i].path, active_.contents[i]);
        writeFile(versions() / "1.0.0" / "version.json", "{\"version\":\"1.0.0\"}");
    }

    const std::filesystem::path& root() const { return options_.root; }
    std::filesystem::path versions() const { return root() / "versions"; }

    // The console lines of the install; the failure it ended with, if any.
    std::string install(const Build& build, std::size_t parallel, std::string* failure = nullptr) {
        options_.parallelFetches = parallel;
        ReleaseClient client{options_, openHttpSession()};
        ::testing::internal::CaptureStdout();
        const std::string message =
            messageOf([&] { installVersion(client, root(), build.manifest, "1.0.0"); });
        const std::string output = ::testing::internal::GetCapturedStdout();
        if (failure != nullptr) {
            *failure = message;
        } else {
            EXPECT_EQ(message, "(no failure)");
        }
        return output;
    }

    void expectInstalled(const Build& build) {
        const auto folder = versions() / build.manifest.version;
        for (std::size_t i = 0; i < build.contents.size(); ++i) {
            EXPECT_TRUE(readFile(folder / build.manifest.files[i].path) == build.contents[i])
                << build.manifest.files[i].path;
        }
    }

    void expectActiveIntact() {
        EXPECT_TRUE(isVersionComplete(active_.manifest, versions() / "1.0.0"));
        for (std::size_t i = 0; i < active_.contents.size(); ++i)
            EXPECT_EQ(readFile(versions() / "1.0.0" / active_.manifest.files[i].path),
                      active_.contents[i]);
    }

    LaunchOptions options_;
    Build active_;
};

// A real nginx; files of all sizes, some of them large, several of the same content (empty
// ones among them), and a few unchanged from the active build; in one folder, and spread
// over folders, which the workers take in an order of their own.
TEST_F(ParallelInstall, ManyFilesShowTheProgressOfOneAfterTheOther) {
    for (const std::size_t perFolder : {std::size_t{0}, std::size_t{10}}) {
        SCOPED_TRACE(perFolder);
        const Build build = buildOf(
            "2.0.0", 400,
            [](std::size_t i) -> std::string {
                if (i < 3)
                    return "active " + std::to_string(i);
                if (i % 50 == 7)
                    return mixedContent(700'000 + i, static_cast<std::uint32_t>(i));
                if (i % 9 == 0)
                    return "";
                if (i % 11 == 0)
                    return "shared content";
                return mixedContent(i * 37 % 9000, static_cast<std::uint32_t>(i));
            },
            perFolder);
        const auto store = dir() / "store";
        for (std::size_t i = 0; i < build.contents.size(); ++i)
            writeFile(store / "blobs" / build.manifest.files[i].sha256, build.contents[i]);
        testing::NginxServer nginx(store);
        options_.server = native(nginx.url());

        const std::string alone = install(build, 1);
        expectInstalled(build);
        std::filesystem::remove_all(versions() / "2.0.0");
        const std::string parallel = install(build, kWorkers);
        expectInstalled(build);
        std::filesystem::remove_all(versions() / "2.0.0");

        EXPECT_EQ(parallel, alone);
        EXPECT_NE(alone.find("Downloading 2.0.0: 100%"), std::string::npos) << alone;
        expectActiveIntact();
    }
}

// Requests arrive at once; each answer is scripted per blob.
class ScriptedParallelInstall : public ParallelInstall {
  protected:
    ScriptedParallelInstall() { options_.server = native(server_.url()); }

    void serve(const Build& build, std::chrono::milliseconds delay = 0ms) {
        for (std::size_t i = 0; i < build.contents.size(); ++i)
            server_.route(build.blob(i), Response::ok(build.contents[i]).delayed(delay));
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> result;
        for (const auto& request : server_.requests())
            result.push_back(request.target);
        return result;
    }

    ScriptedHttpServer server_;
};

// Two blobs fail while others are on their way: the install ends with the failure of the
// earlier one in manifest order, whichever fails first. Every file before it is still put
// in place, no file after the first failure is started, and the active build is untouched.
TEST_F(ScriptedParallelInstall, TheEarliestFailureInManifestOrderEndsTheInstall) {
    struct Case {
        const char* name;
        std::size_t earlier, later;        // the two failing files
        std::optional<int> earlierStatus;  // nothing: the earlier blob has wrong bytes
        std::chrono::milliseconds earlierDelay;
        std::string error;
    };
    const Case cases[] = {
        {"the earlier fails last", 2, 6, 404, 300ms, "Download HTTP status 404"},
        {"the earlier fails first", 2, 6, 404, 0ms, "Download HTTP status 404"},
        {"bytes that differ from their name, then a missing blob", 4, 7, std::nullopt, 300ms,
         "File hash or size mismatch: data/file4"},
    };
    const Build build = buildOf("2.0.0", 40, [](std::size_t i) {
        return mixedContent(1000 + i, static_cast<std::uint32_t>(i));
    });
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(root() / "downloads");
        const std::size_t before = server_.requests().size();
        // Every other file is slow, so that the failures are in before the first workers are
        // free again: by a margin that a loaded machine, or one under a sanitizer, still keeps.
        serve(build, 1000ms);
        if (test.earlierStatus) {
            server_.route(build.blob(test.earlier),
                          Response::answer(*test.earlierStatus).delayed(test.earlierDelay));
        } else {
            std::string wrong = build.contents[test.earlier];
            wrong[0] ^= 1;
            server_.route(build.blob(test.earlier), Response::ok(wrong).delayed(test.earlierDelay));
        }
        server_.route(build.blob(test.later), Response::answer(500));

        std::string failure;
        install(build, kWorkers, &failure);
        // A failed download names its blob's URL after the fixed text.
        const std::string expected = test.earlierStatus ? test.error + ": " + server_.url() +
                                                              build.blob(test.earlier).substr(1)
                                                        : test.error;
        EXPECT_EQ(failure, expected);

        EXPECT_FALSE(std::filesystem::exists(versions() / "2.0.0"));
        for (std::size_t i = 0; i < test.earlier; ++i) {
            EXPECT_TRUE(readFile(versions() / ".staging" / build.manifest.files[i].path) ==
                        build.contents[i])
                << "file " << i << " before the failure";
        }
        const auto all = targets();
        const std::set<std::string> asked(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
        for (std::size_t i = kWorkers; i < build.contents.size(); ++i)
            EXPECT_FALSE(asked.contains(build.blob(i))) << "file " << i << " was started";
        EXPECT_FALSE(asked.contains("/blobs/" + build.manifest.launcher->sha256));
        expectActiveIntact();
    }
}

// A busy answer while other transfers succeed is taken for a connection limit: that file goes
// back to the queue and is fetched later, with no busy wait and no failure.
TEST_F(ScriptedParallelInstall, BusyAnswersWhileOthersRunPutTheFileBack) {
    const Build build = buildOf("2.0.0", 30, [](std::size_t i) {
        return mixedContent(5000 + i, static_cast<std::uint32_t>(i));
    });
    serve(build);
    server_.routeSequence(build.blob(1), {Response::answer(503).with("Retry-After", "1"),
                                          Response::answer(429).with("Retry-After", "1"),
                                          Response::ok(build.contents[1])});
    install(build, kWorkers);
    expectInstalled(build);

    EXPECT_EQ(server_.requestsFor(build.blob(1)).size(), 3u);
    for (std::size_t i = 0; i < build.contents.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(server_.requestsFor(build.blob(i)).size(), 1u) << i;
        }
    }
    EXPECT_GT(server_.connectionsAccepted(), 1u);
}

// Hosting that takes only two connections at once, answering any further one with a busy
// page or closing it unanswered: the pool shrinks, every file arrives, and the console says
// so once.
TEST_F(ScriptedParallelInstall, AFrontTakingTwoConnectionsShrinksThePool) {
    const Build build = buildOf("2.0.0", 40, [](std::size_t i) {
        return mixedContent(20'000 + i, static_cast<std::uint32_t>(i));
    });
    struct Case {
        const char* name;
        Response beyond;
    };
    const Case cases[] = {
        {"busy", Response::answer(503).with("Retry-After", "30")},
        {"too many", Response::answer(429).with("Retry-After", "30")},
        {"closed unanswered", Response::drop()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedHttpServer front;
        front.limitConnections(2, test.beyond);
        for (std::size_t i = 0; i < build.contents.size(); ++i)
            front.route(build.blob(i), Response::ok(build.contents[i]).delayed(20ms));
        front.route("/blobs/" + build.manifest.launcher->sha256, Response::ok(kLauncher));
        options_.server = native(front.url());
        std::filesystem::remove_all(versions() / "2.0.0");

        const std::string output = install(build, kWorkers);
        expectInstalled(build);
        const std::string line = "The release server takes fewer connections; fetching at most ";
        const auto first = output.find(line);
        EXPECT_NE(first, std::string::npos) << output;
        EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
        expectActiveIntact();
    }
}

// The same behind a real squid that resets a third connection from this machine, as a shared
// host's front does.
TEST_F(ScriptedParallelInstall, ASquidTakingTwoConnectionsShrinksThePool) {
    const Build build = buildOf("2.0.0", 40, [](std::size_t i) {
        return mixedContent(20'000 + i, static_cast<std::uint32_t>(i));
    });
    serve(build, 20ms);
    server_.route("/blobs/" + build.manifest.launcher->sha256, Response::ok(kLauncher));
    testing::SquidFront squid(dir() / "squid", server_.port(), 2);
    options_.server = native(squid.url());

    const std::string output = install(build, kWorkers);
    expectInstalled(build);
    EXPECT_NE(output.find("The release server takes fewer connections; fetching at most "),
              std::string::npos)
        << output;
    expectActiveIntact();
}

// With one connection left the usual rules hold: hosting that is busy for everyone still
// fails the install with the busy status.
TEST_F(ScriptedParallelInstall, HostingBusyForEveryoneStillFails) {
    const Build build = buildOf("2.0.0", 12, [](std::size_t i) {
        return mixedContent(3000 + i, static_cast<std::uint32_t>(i));
    });
    for (std::size_t i = 0; i < build.contents.size(); ++i)
        server_.route(build.blob(i), Response::answer(503).with("Retry-After", "0"));
    std::string failure;
    install(build, kWorkers, &failure);
    EXPECT_EQ(failure, "Download HTTP status 503: " + server_.url() + build.blob(0).substr(1));
    EXPECT_FALSE(std::filesystem::exists(versions() / "2.0.0"));
    expectActiveIntact();
}

// Entries of one content share one partial file: fetched one after the other, each of them.
TEST_F(ScriptedParallelInstall, EntriesOfTheSameContentAreNeverFetchedAtOnce) {
    const Build build = buildOf("2.0.0", 24, [](std::size_t i) -> std::string {
        if (i % 3 == 0)
            return mixedContent(300'000);
        if (i % 3 == 1)
            return "";
        return "file " + std::to_string(i);
    });
    serve(build, 50ms);
    install(build, kWorkers);
    expectInstalled(build);
    EXPECT_EQ(server_.requestsFor(build.blob(0)).size(), 8u);
    EXPECT_EQ(server_.requestsFor(build.blob(1)).size(), 8u);
    EXPECT_TRUE(std::filesystem::is_empty(root() / "downloads"));
}

}  // namespace
}  // namespace tl::installer
