/*
 * Drives a real launcher through single `--once` runs against a release store that a real nginx
 * serves, then checks what reached the install root. Each test publishes a build into the store,
 * runs the launcher and compares its output, the installed files and the blob requests in nginx's
 * access log. The store folder links the two sides: publishing writes to it while nginx serves it,
 * so a later publish or a tampered blob is what the next run sees. The access log grows over a
 * whole test, so tests that care about one run note the number of blob requests before it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

using BuildFiles = std::map<std::string, std::string>;  // release path -> content

// Besides the large compressible file, the set has a zero-length one, so an install must also
// create files that have no bytes to download.
BuildFiles firstBuild() {
    return {
        {"node.exe", "#!/bin/sh\necho node\n"},
        {"services/hosting/main.mjs", "export const version = 1;\n"},
        {"data/world.bin", mixedContent(400'000)},  // compressible: published as .zst too
        {"data/noise.bin", mixedContent(3'000, 99)},
        {"data/empty.txt", ""},
    };
}

// The blob targets ("/blobs/<sha256>" or with ".zst") that nginx served, in order.
std::vector<std::string> blobRequests(const NginxServer& nginx) {
    std::vector<std::string> targets;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find("\"GET /blobs/");
        // Requests for other documents, such as the channel's manifest, are in the same log and
        // are passed over.
        if (at == std::string::npos)
            continue;
        // Skips the quote, GET and the space, five characters, so the target starts at its slash
        // and runs up to the space before the protocol.
        const auto start = at + 5;
        targets.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return targets;
}

// The digests among `targets`, without the ".zst" ending: which files were downloaded.
std::set<std::string> downloadedDigests(const std::vector<std::string>& targets) {
    std::set<std::string> digests;
    // "/blobs/" takes 7 characters and a SHA-256 in hex takes 64, so a target gives the same
    // digest with or without its ending, and a file requested in both forms counts once.
    for (const auto& target : targets)
        digests.insert(target.substr(7, 64));
    return digests;
}

// The mask keeps the nine rwx bits, so the result compares directly with an octal mode such as
// 0755.
std::filesystem::perms modeOf(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// A missing folder throws instead of giving an empty list.
std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A release store served by a real nginx, and a real launcher that runs --once against it.
class UpdateOnce : public TempDirTest {
  protected:
    // The store folder has to exist before nginx is constructed on it, which is why makeStore
    // creates it while store_ is being initialised.
    UpdateOnce() : store_(makeStore(dir() / "store")), nginx_(store_) {
        // The launcher starts from a download folder outside the root, so a TellurServer.exe found
        // in the root was put there by the run.
        launcher_ = installTestLauncher(dir() / "download");
        root_ = dir() / "root";
    }

    static std::filesystem::path makeStore(const std::filesystem::path& store) {
        std::filesystem::create_directories(store);
        return store;
    }

    // Every version gets a build folder of its own and goes to the live channel, so the version
    // published last is the one the next run finds. Passing another launcherBinary makes the
    // release carry a new launcher.
    void publishBuild(const std::string& version, const BuildFiles& files,
                      const std::filesystem::path& launcherBinary = TELLUR_TEST_LAUNCHER) {
        const auto folder = dir() / ("build-" + version);
        makeBuild(folder, files, launcherBinary);
        // A low level keeps the tests quick; the launcher reads every level alike.
        publish(store_, folder, version, "live", {"--level", "3"});
    }

    // Starts the downloaded launcher each time, even after an install has put a copy in the root.
    // A test that wants the installed copy has to start it itself.
    ChildResult runOnce() {
        return runChild(launcher_, {"--once", "--root", root_.string(), "--server", nginx_.url()},
                        isolatedLauncherOptions(dir() / "home"));
    }

    void expectInstalled(const std::string& version, const BuildFiles& files) {
        EXPECT_EQ(readFile(root_ / "current.json"), "{\"version\":\"" + version + "\"}");
        // Exactly one version folder may remain, so this also proves that an update removed the
        // one before it.
        EXPECT_EQ(entriesOf(root_ / "versions"), std::vector<std::string>{version});
        const auto folder = root_ / "versions" / version;
        for (const auto& [path, content] : files) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the path and not hundreds of
            // thousands of bytes.
            EXPECT_TRUE(readFile(folder / path) == content) << path;
        }
        EXPECT_EQ(readFile(folder / "version.json"), "{\"version\":\"" + version + "\"}");
        EXPECT_EQ(modeOf(folder / "node.exe"), std::filesystem::perms(0755));
        EXPECT_EQ(modeOf(root_ / "TellurServer.exe"), std::filesystem::perms(0755));
        EXPECT_FALSE(std::filesystem::exists(root_ / "TellurServer.new.exe"));
        // The downloads folder must still exist but hold nothing, since entriesOf throws on a
        // missing folder.
        EXPECT_TRUE(entriesOf(root_ / "downloads").empty());
    }

    // Members are initialised in the order they are declared, so store_ must stay above nginx_,
    // whose constructor uses it.
    std::filesystem::path store_;
    NginxServer nginx_;
    std::filesystem::path launcher_;
    std::filesystem::path root_;
};

TEST_F(UpdateOnce, AFirstRunInstallsThePublishedBuild) {
    const auto files = firstBuild();
    publishBuild("1.0.0", files);

    const auto result = runOnce();
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;

    EXPECT_NE(result.output.find("[Tellur Server] Downloading 1.0.0: 100%\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("[Tellur Server] Installed 1.0.0.\n"), std::string::npos)
        << result.output;
    expectInstalled("1.0.0", files);
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == readFile(TELLUR_TEST_LAUNCHER));
    // There was no launcher in the root to replace, so no old one may be kept.
    EXPECT_FALSE(std::filesystem::exists(root_ / "TellurServer.old.exe"));
    EXPECT_EQ(readFile(root_ / "channel.json"), "{\"channel\":\"live\"}");

    // The compressible file came as its .zst blob only.
    const auto requests = blobRequests(nginx_);
    const std::string world = "/blobs/" + sha256Of(files.at("data/world.bin"));
    // Exactly one request also rules out a repeated download, and the zero below rules out a
    // fallback to the uncompressed blob.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), world + ".zst"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), world), 0);
}

TEST_F(UpdateOnce, ASecondRunDownloadsNothing) {
    const auto files = firstBuild();
    publishBuild("1.0.0", files);
    ASSERT_EQ(runOnce().exitCode, 0);
    const auto blobsBefore = blobRequests(nginx_).size();
    // The inode number identifies the folder itself: one rebuilt with the same files and moved
    // into place would look alike by content but normally have another inode.
    struct stat before {};
    ::stat((root_ / "versions" / "1.0.0").c_str(), &before);

    const auto result = runOnce();
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;

    // The whole output is compared, so a progress line for a download would fail the test.
    EXPECT_EQ(result.output, "[Tellur Server] Installed 1.0.0.\n");
    EXPECT_EQ(blobRequests(nginx_).size(), blobsBefore);
    struct stat after {};
    ::stat((root_ / "versions" / "1.0.0").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the version folder was not rebuilt
    expectInstalled("1.0.0", files);
}

TEST_F(UpdateOnce, AnUpdateDownloadsOnlyWhatChangedAndSwapsInTheNewLauncher) {
    const auto v1 = firstBuild();
    publishBuild("1.0.0", v1);
    ASSERT_EQ(runOnce().exitCode, 0);

    // Starting from a copy leaves four of the five files unchanged; those must be reused from the
    // installed version and not requested again.
    auto v2 = v1;
    v2["services/hosting/main.mjs"] = "export const version = 2;\n";
    v2["data/added.txt"] = "a file new in 2.0.0";
    const auto newLauncher = dir() / "launcher-2";
    // The extra bytes give the launcher a different digest, while the program must still run, as
    // the end of this test checks.
    const std::string newLauncherBytes = readFile(TELLUR_TEST_LAUNCHER) + "a different launcher";
    writeFile(newLauncher, newLauncherBytes);
    publishBuild("2.0.0", v2, newLauncher);
    const auto blobsBefore = blobRequests(nginx_).size();

    const auto result = runOnce();
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_NE(result.output.find("[Tellur Server] Installed 2.0.0.\n"), std::string::npos)
        << result.output;

    const auto all = blobRequests(nginx_);
    // Entries from index blobsBefore onwards belong to the second run: with 5 requests logged
    // earlier, the slice would start at the sixth.
    const std::set<std::string> downloaded =
        downloadedDigests(std::vector<std::string>(all.begin() + blobsBefore, all.end()));
    // Three digests are expected: the changed script, the added file and the new launcher. As
    // digests they match whether the blob came compressed or not.
    EXPECT_EQ(downloaded, (std::set<std::string>{sha256Of(v2.at("services/hosting/main.mjs")),
                                                 sha256Of(v2.at("data/added.txt")),
                                                 sha256Of(newLauncherBytes)}));
    expectInstalled("2.0.0", v2);  // 1.0.0 pruned
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == newLauncherBytes);
    // The launcher that was replaced stays beside the new one under the old name.
    EXPECT_TRUE(readFile(root_ / "TellurServer.old.exe") == readFile(TELLUR_TEST_LAUNCHER));

    // The swapped-in launcher is a working one: it finds nothing left to do.
    const auto again = runChild(root_ / "TellurServer.exe",
                                {"--once", "--root", root_.string(), "--server", nginx_.url()},
                                isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
    EXPECT_EQ(again.output, "[Tellur Server] Installed 2.0.0.\n");
}

TEST_F(UpdateOnce, AWrongBlobFailsAndLeavesTheActiveVersionUntouched) {
    const auto v1 = firstBuild();
    publishBuild("1.0.0", v1);
    ASSERT_EQ(runOnce().exitCode, 0);

    auto v2 = v1;
    v2["services/hosting/main.mjs"] = "export const version = 2;\n";
    publishBuild("2.0.0", v2);
    // The store now serves other bytes of the same length under the changed file's digest.
    const auto blob = store_ / "blobs" / sha256Of(v2.at("services/hosting/main.mjs"));
    // A compressed copy would still hold the right bytes and could hide the damage, so it goes
    // first; removing one that does not exist is no error.
    std::filesystem::remove(blob.string() + ".zst");
    // Only the digit differs from the published text, 3 instead of 2, so a check of the size alone
    // would pass and the hash has to catch it.
    writeFile(blob, "export const version = 3;\n");

    const auto result = runOnce();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("[Tellur Server] Error: File hash or size mismatch: "
                                 "services/hosting/main.mjs\n"),
              std::string::npos)
        << result.output;

    // The failed run must leave no trace of 2.0.0: the active version, its files and the root's
    // launcher are all compared with the first install.
    EXPECT_EQ(readFile(root_ / "current.json"), "{\"version\":\"1.0.0\"}");
    EXPECT_FALSE(std::filesystem::exists(root_ / "versions" / "2.0.0"));
    for (const auto& [path, content] : v1) {
        EXPECT_TRUE(readFile(root_ / "versions" / "1.0.0" / path) == content) << path;
    }
    EXPECT_TRUE(readFile(root_ / "TellurServer.exe") == readFile(TELLUR_TEST_LAUNCHER));
}

}  // namespace
}  // namespace tl::installer::testing
