/*
 * Checks how adding a version to a store makes patches: which files get one, which older builds
 * serve as bases, and that a patch applied to its base gives the new file exactly. The fixture
 * keeps the build as a map from path to content. A test changes that map with nextVersion(),
 * writes it out with write(), adds or publishes the version and reads the manifest back from the
 * store. write() has to come after nextVersion(), which itself writes nothing but the launcher to
 * disk.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/apply_patch.h"
#include "publish/publish_test_support.h"
#include "release/release_server.h"
#include "release/server_manifest.h"
#include "support/digest.h"

namespace tl::installer::testing {
namespace {

// Changes 16 bytes spread evenly over the content and shifted by seed: with 200000 bytes and seed
// 1 the first is at 200000 / 17 + 1 = 11765. The last modulo keeps the position in range, and the
// content must not be empty, as that would divide by zero. The same seed applied twice restores
// the original, so successive versions need different seeds.
std::string changedSlightly(std::string content, unsigned seed) {
    for (std::size_t i = 1; i <= 16; ++i)
        content[(content.size() * i / 17 + seed) % content.size()] ^= 0x33;
    return content;
}

// Builds whose files change slightly from one version to the next.
class PatchMaking : public PublishTest {
  protected:
    void SetUp() override {
        // The launcher is written separately because files_ does not contain it.
        writeFile(build() / "TellurServer.exe", "launcher 1");
        files_ = {{"node.exe",
                   randomBytes(200'000, 1)},  // does not compress: the raw blob is the measure
                  {"services/hosting/main.mjs", textLines(4000)},
                  {"unchanged.bin", randomBytes(50'000, 2)},
                  {"rewritten.bin", randomBytes(60'000, 3)}};
    }

    void write() { makeBuild(build(), files_, {}); }

    // Changes every file but one slightly, rewrites one entirely and adds one.
    void nextVersion(unsigned seed) {
        files_["node.exe"] = changedSlightly(files_["node.exe"], seed);
        files_["services/hosting/main.mjs"] =
            changedSlightly(files_["services/hosting/main.mjs"], seed);
        // Adding 100 keeps the seed apart from the 1, 2 and 3 used in SetUp, so the new content
        // shares nothing useful with the old.
        files_["rewritten.bin"] = randomBytes(60'000, 100 + seed);
        files_["new-" + std::to_string(seed) + ".txt"] = textLines(100 + seed);
        writeFile(build() / "TellurServer.exe", "launcher " + std::to_string(seed));
    }

    // Reads the copy under builds/, which exists for versions on no channel as well.
    ServerManifest added(const std::string& version) const {
        return parseServerManifest(readFile(store() / "builds" / version / "server.json"),
                                   TELLUR_TEST_PUBLIC_KEY);
    }
    // The result refers into the manifest passed in. Keep that manifest in a variable, or copy
    // what is needed within the same statement when passing a temporary such as added("2.0").
    static const ManifestFile& entryOf(const ServerManifest& manifest, const std::string& path) {
        for (const auto& file : manifest.files) {
            if (file.path == path)
                return file;
        }
        throw std::runtime_error("no entry " + path);
    }
    // Keeps the order of the manifest, because the tests also check in which order the bases were
    // chosen.
    std::vector<std::string> basesOf(const ServerManifest& manifest,
                                     const std::string& path) const {
        std::vector<std::string> bases;
        for (const auto& patch : entryOf(manifest, path).patches)
            bases.push_back(patch.from);
        return bases;
    }

    std::map<std::string, std::string> files_;
};

TEST_F(PatchMaking, ChangedFilesGetAPatchFromTheReleasedBuildThatMakesThemExactly) {
    write();
    publish(store(), build(), "1.0", "live");
    const auto first = added("1.0");
    nextVersion(1);
    write();
    const auto result = addVersion("2.0", {"--level", "3"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    // The two patches are for node.exe and main.mjs. One for rewritten.bin is tried as well but
    // saves too little, which is the 1 counted as not worth keeping.
    EXPECT_NE(result.errors.find("; 2 new patches ("), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find(", 1 not worth keeping"), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("memory at most "), std::string::npos) << result.errors;

    const auto second = added("2.0");
    EXPECT_TRUE(second.launcher->patches.empty()) << "a launcher is never made from a local file";
    for (const std::string path : {"node.exe", "services/hosting/main.mjs"}) {
        SCOPED_TRACE(path);
        const ManifestFile& entry = entryOf(second, path);
        const ManifestFile& base = entryOf(first, path);
        ASSERT_EQ(entry.patches.size(), 1u);
        EXPECT_EQ(entry.patches[0].from, base.sha256);
        const auto patch = store() / patchBlobAddress(entry.sha256, base.sha256);
        ASSERT_EQ(std::filesystem::file_size(patch), entry.patches[0].packedSize);
        // What a download without the patch would cost: the compressed blob, or the file itself
        // where packedSize is 0. The patch must take less than a twentieth: for node.exe, sent raw
        // with 200000 bytes, less than 10000.
        const std::uint64_t transfer = entry.packedSize != 0 ? entry.packedSize : entry.size;
        EXPECT_LT(entry.patches[0].packedSize * 20, transfer)
            << "the patch does not refer to its base";
        // Applies the patch to the raw base blob in the store, as an installation would to its own
        // copy. The returned hash must be that of the new file, and the bytes written are compared
        // after it.
        EXPECT_EQ(
            applyZstdPatch(patch, store() / blobAddress(base.sha256), dir() / "made", entry.size),
            entry.sha256);
        EXPECT_TRUE(readFile(dir() / "made") == files_[path]);
    }
    // Unchanged, entirely rewritten (no patch saves enough) and new files have none.
    for (const std::string path : {"unchanged.bin", "rewritten.bin", "new-1.txt"}) {
        EXPECT_TRUE(entryOf(second, path).patches.empty()) << path;
    }
    // Looks at the folder itself, since a leftover that no manifest names would not show up in the
    // checks above.
    for (const auto& entry : std::filesystem::directory_iterator(store() / "blobs")) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos) << "a temporary file stayed";
        if (name.find(".from-") != std::string::npos) {
            // A patch's name begins with the hash of the file it makes, so finding the hash at
            // position 0 would mean a patch for rewritten.bin.
            EXPECT_NE(name.rfind(entryOf(second, "rewritten.bin").sha256, 0), 0u)
                << "a dropped patch stayed";
        }
    }
    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find(", 2 patches\n"), std::string::npos) << verified.output;
}

TEST_F(PatchMaking, BasesAreTheChannelsBuildsThenTheLastAddedOnes) {
    write();
    publish(store(), build(), "1.0", "live");
    nextVersion(1);
    write();
    publish(store(), build(), "2.0", "dev");
    nextVersion(2);
    write();
    ASSERT_EQ(addVersion("3.0").exitCode, 0);  // on no channel
    nextVersion(3);
    write();
    ASSERT_EQ(addVersion("4.0").exitCode, 0);
    ASSERT_EQ(addVersion("5.0-from-3", {"--patch-from-versions", "2"}).exitCode, 0);

    // Manifests name a base by its content hash. nextVersion() changes node.exe each time, so the
    // hash tells 1.0, 2.0, 3.0 and 4.0 apart.
    const auto node = [&](const std::string& version) {
        return entryOf(added(version), "node.exe").sha256;
    };
    // The same build as 4.0: patched from the channels' builds alone by default ...
    EXPECT_EQ(basesOf(added("4.0"), "node.exe"),
              (std::vector<std::string>{node("1.0"), node("2.0")}));
    // ... and from the builds added last with --patch-from-versions, newest first. 4.0 has
    // the same content, which is no base for itself.
    EXPECT_EQ(basesOf(added("5.0-from-3"), "node.exe"),
              (std::vector<std::string>{node("1.0"), node("2.0"), node("3.0")}));
    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

TEST_F(PatchMaking, APatchAlreadyInTheStoreIsKept) {
    write();
    publish(store(), build(), "1.0", "live");
    nextVersion(1);
    write();
    ASSERT_EQ(addVersion("2.0").exitCode, 0);
    const auto entry = entryOf(added("2.0"), "node.exe");
    const auto patch = store() / patchBlobAddress(entry.sha256, entry.patches.at(0).from);
    const auto written = std::filesystem::last_write_time(patch);
    // The build folder has not changed since 2.0, so 2.1 needs the same two patches from the same
    // base.
    const auto again = addVersion("2.1");
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_NE(again.errors.find("; 0 new patches (0 B), 2 already in the store"), std::string::npos)
        << again.errors;
    // An equal size would not show whether the patch had been made again; an unchanged write time
    // does.
    EXPECT_EQ(std::filesystem::last_write_time(patch), written);
    // Though no patch was made in this run, the new manifest must still list it with its size.
    EXPECT_EQ(entryOf(added("2.1"), "node.exe").patches.at(0).packedSize,
              entry.patches.at(0).packedSize);
}

// A large file, half random and half text, with 1% of it rewritten in blocks of 256 KiB: at
// the default patch settings it travels as a patch of little more than the rewritten bytes,
// which the launcher applies with the base mapped.
TEST_F(PatchMaking, ALargeFileGetsAPatchAtTheDefaultSettings) {
    // 128 MiB, which is 134217728 bytes, in blocks of 256 KiB: 512 blocks.
    constexpr std::size_t kSize = 128 << 20, kBlock = 256 << 10;
    std::string content = randomBytes(kSize / 2, 7);
    while (content.size() < kSize)
        content += textLines(100'000);
    content.resize(kSize);
    files_ = {
        {"node.exe", "node"}, {"services/hosting/main.mjs", "main"}, {"data/world.bin", content}};
    write();
    publish(store(), build(), "1.0", "live", {"--level", "1"});
    const auto first = added("1.0");
    std::mt19937_64 generator(5);
    // kSize / 100 is 1342177, and divided by 262144 that gives 5 rounds, so at most 1310720 bytes
    // are rewritten.
    for (std::size_t i = 0; i < kSize / 100 / kBlock; ++i) {
        // Evaluated from left to right: a block number from 0 to 511, times the block size. The
        // block always lies wholly inside the content, so its size stays the same. The same block
        // may come up twice.
        const std::size_t at = generator() % (kSize / kBlock) * kBlock;
        content.replace(at, kBlock, randomBytes(kBlock, 1000 + static_cast<unsigned>(i)));
    }
    files_["data/world.bin"] = content;
    write();

    // Within a budget too small for it, no patch, and a line that says why.
    const auto refused = addVersion("1.1", {"--level", "1", "--patch-memory", "1M"});
    // A patch that does not fit the budget is no failure: the version is added without it, and
    // clients can still fetch the whole file.
    ASSERT_EQ(refused.exitCode, 0) << refused.errors;
    EXPECT_NE(refused.errors.find("tellur-publish: no patch for data/world.bin (128.0 MiB): it "
                                  "needs "),
              std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find(" of memory, more than the budget of 1.0 MiB (--patch-memory)\n"),
              std::string::npos)
        << refused.errors;
    EXPECT_TRUE(entryOf(added("1.1"), "data/world.bin").patches.empty());

    // The same content as 1.1, now without the small budget. 1.1 is on no channel, so 1.0 is the
    // base.
    const auto result = addVersion("2.0", {"--level", "1"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const auto second = added("2.0");
    const ManifestFile& entry = entryOf(second, "data/world.bin");
    const ManifestFile& base = entryOf(first, "data/world.bin");
    ASSERT_EQ(entry.patches.size(), 1u) << result.errors;
    EXPECT_EQ(entry.patches[0].segment, 0u);
    // The limit is 134217728 * 12 / 1000 = 1610612 bytes. The rewritten blocks are random and take
    // up to 1310720 of it, which leaves about 300000 for everything else in the patch.
    EXPECT_LE(entry.patches[0].packedSize, kSize * 12 / 1000) << "more than 1.2% of the file";
    const auto patch = store() / patchBlobAddress(entry.sha256, base.sha256);
    EXPECT_EQ(applyZstdPatch(patch, store() / blobAddress(base.sha256), dir() / "made", entry.size),
              entry.sha256);
    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

}  // namespace
}  // namespace tl::installer::testing
