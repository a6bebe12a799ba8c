/*
 * Checks which form of a changed large file the launcher downloads: a patch against the installed
 * file or the compressed blob. Each test installs 1.0.0, publishes 2.0.0 and updates through
 * update(), whose callback can spoil the installed file or the patch in between. The result is
 * judged twice: expectInstalled compares the installed files with the build, and servedFor reads
 * from the nginx access log which blobs were requested, in order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "release/release_server.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;
using BuildFiles = std::map<std::string, std::string>;

// One request from the log: its path with the leading slash, and the number of bytes nginx logged
// for it.
struct Served {
    std::string target;
    std::uint64_t bytes = 0;
};

// What nginx served for the blob of `sha256` (any form), from its access log.
std::vector<Served> servedFor(const NginxServer& nginx, const std::string& sha256) {
    std::vector<Served> served;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);) {
        // The search stops at the hash, so a plain, compressed or patch blob matches whatever
        // follows it in the name.
        const auto at = line.find("\"GET /blobs/" + sha256);
        if (at == std::string::npos)
            continue;
        // Skips the five characters of the opening quote, GET and the space. For "GET /blobs/ab.x
        // HTTP/1.1" 200 512 the target is /blobs/ab.x, and the text after the closing quote gives
        // status 200 and 512 bytes.
        const auto start = at + 5;
        const auto end = line.find(' ', start);
        std::istringstream rest(line.substr(line.find('"', end) + 1));
        int status = 0;
        Served one{line.substr(start, end - start)};
        rest >> status >> one.bytes;
        served.push_back(one);
    }
    return served;
}

std::vector<std::string> targetsOf(const std::vector<Served>& served) {
    std::vector<std::string> targets;
    for (const auto& one : served)
        targets.push_back(one.target);
    return targets;
}

// A large file that changes slightly between two builds published on a real nginx, and a
// real launcher that updates from one to the other with --once.
class DeltaUpdate : public TempDirTest {
  protected:
    // The comma expression creates the store folder before nginx is started on it. Members are
    // initialised in declaration order, so store_ must stay declared ahead of nginx_.
    DeltaUpdate() : store_(dir() / "store"), nginx_((fs::create_directories(store_), store_)) {
        launcher_ = installTestLauncher(dir() / "download");
        // 6 << 20 is 6291456 bytes, large enough for a patch to be far smaller than the compressed
        // file.
        v1_ = {{"node.exe", "#!/bin/sh\necho node\n"},
               {"services/hosting/main.mjs", "export const version = 1;\n"},
               {"data/world.bin", mixedContent(6 << 20)}};
        v2_ = v1_;
        v2_["services/hosting/main.mjs"] = "export const version = 2;\n";
        v2_["data/world.bin"] = slightlyChanged(v1_["data/world.bin"], 40);
        oldWorld_ = sha256Of(v1_["data/world.bin"]);
        newWorld_ = sha256Of(v2_["data/world.bin"]);
        // The blob addresses are relative to the store; the slash turns them into the targets that
        // appear in the log.
        patch_ = "/" + patchBlobAddress(newWorld_, oldWorld_);
        packed_ = "/" + compressedBlobAddress(newWorld_);
    }

    void publishBuild(const std::string& version, const BuildFiles& files) {
        const auto folder = dir() / ("build-" + version);
        makeBuild(folder, files, TELLUR_TEST_LAUNCHER);
        publish(store_, folder, version, "live", {"--level", "3"});
    }

    ChildResult runOnce(const fs::path& launcher) {
        return runChild(launcher, {"--once", "--root", root().string(), "--server", nginx_.url()},
                        isolatedLauncherOptions(dir() / "home"));
    }

    // 1.0.0 installed, 2.0.0 published; returns the launcher's result of taking the update.
    ChildResult update(
        const fs::path& launcher, const std::function<void()>& beforeUpdate = [] {}) {
        // 2.0.0 is published only after 1.0.0 is installed, or the first run would take 2.0.0 at
        // once. The callback runs when both the installed files and the new patch exist, so it can
        // alter either.
        publishBuild("1.0.0", v1_);
        const auto first = runOnce(launcher);
        EXPECT_EQ(first.exitCode, 0) << first.output << first.errors;
        publishBuild("2.0.0", v2_);
        beforeUpdate();
        return runOnce(launcher);
    }

    void expectInstalled(const ChildResult& result) {
        // ASSERT_EQ leaves this helper only; the calling test goes on after a failure.
        ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_NE(result.output.find("[Tellur Server] Installed 2.0.0.\n"), std::string::npos)
            << result.output;
        // Leaves out the first letter to catch both Error and error, so a recovered problem must
        // not be reported as one.
        EXPECT_EQ(result.output.find("rror"), std::string::npos) << result.output;
        EXPECT_EQ(readFile(root() / "current.json"), R"({"version":"2.0.0"})");
        for (const auto& [path, content] : v2_) {
            // Compares inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of
            // content.
            EXPECT_TRUE(readFile(root() / "versions/2.0.0" / path) == content) << path;
        }
        EXPECT_TRUE(fs::is_empty(root() / "downloads"));
    }

    fs::path root() const { return dir() / "root"; }

    fs::path store_;
    NginxServer nginx_;
    fs::path launcher_;
    BuildFiles v1_, v2_;
    std::string oldWorld_, newWorld_, patch_, packed_;
};

TEST_F(DeltaUpdate, TheChangedLargeFileArrivesAsAPatch) {
    const auto result = update(launcher_);
    expectInstalled(result);
    const auto served = servedFor(nginx_, newWorld_);
    // Has to be an ASSERT: served[0] is read below and needs exactly one entry.
    ASSERT_EQ(targetsOf(served), std::vector<std::string>{patch_});
    const auto packedSize = fs::file_size(store_ / compressedBlobAddress(newWorld_));
    EXPECT_EQ(served[0].bytes, fs::file_size(store_ / patchBlobAddress(newWorld_, oldWorld_)));
    // The patch must be under a twentieth of the compressed blob, so for a blob of 2000000 bytes
    // it must stay below 100000.
    EXPECT_LT(served[0].bytes * 20, packedSize) << "the patch saved little against the .zst blob";
}

TEST_F(DeltaUpdate, ALocallyEditedFileTakesTheCompressedBlob) {
    const auto result = update(launcher_, [&] {
        std::string edited = v1_["data/world.bin"];
        // Flipping one bit is enough: the installed file no longer has the hash the patch was made
        // against, and the patch is not even requested.
        edited[12345] ^= 1;
        writeFile(root() / "versions/1.0.0/data/world.bin", edited);
    });
    expectInstalled(result);
    EXPECT_EQ(targetsOf(servedFor(nginx_, newWorld_)), std::vector<std::string>{packed_});
}

TEST_F(DeltaUpdate, ACorruptPatchFallsBackToTheCompressedBlob) {
    const auto result = update(launcher_, [&] {
        const auto patch = store_ / patchBlobAddress(newWorld_, oldWorld_);
        std::string bytes = readFile(patch);
        // The damaged patch keeps its length, so its size does not give it away. The log then
        // shows the patch first and the compressed blob after it.
        bytes[bytes.size() / 2] ^= 0x10;
        writeFile(patch, bytes);
    });
    expectInstalled(result);
    EXPECT_EQ(targetsOf(servedFor(nginx_, newWorld_)), (std::vector<std::string>{patch_, packed_}));
}

TEST_F(DeltaUpdate, ALauncherFromBeforePatchesInstallsTheSameStore) {
    const auto legacy = installLegacyLauncher(dir() / "legacy");
    if (legacy.program.empty())
        GTEST_SKIP() << "no launcher from before patches: " << legacy.unavailable;
    const auto& launcher = legacy.program;

    const auto result = update(launcher);
    // Shows that a patch was on offer, so the request for the compressed blob is the older
    // launcher's own way and not a lack of choice.
    ASSERT_TRUE(fs::exists(store_ / patchBlobAddress(newWorld_, oldWorld_)));
    expectInstalled(result);
    EXPECT_EQ(targetsOf(servedFor(nginx_, newWorld_)), std::vector<std::string>{packed_});
}

}  // namespace
}  // namespace tl::installer::testing
