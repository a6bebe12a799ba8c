/*
 * Publishes a build made of awkward files and checks that what lands in the store leads back to
 * every original byte. The signed channel index names a version, the channel's manifest lists its
 * files by hash, and each hash gives the address of a blob and, where compression paid off, of a
 * packed copy. The fixture keeps the expected content in memory, so the tests compare the store
 * with that and not with the build directory. Later tests cover adding versions again, the reuse
 * of blobs and the totals the tool reports.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/zstd_decompress.h"
#include "platform/sha256.h"
#include "publish/publish_test_support.h"
#include "release/channel_index.h"
#include "release/release_server.h"
#include "release/server_manifest.h"
#include "support/digest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

// Tells a rewritten file from an untouched one when the content is equal: a file replaced by
// writing a temporary one and renaming it gets another inode, although its bytes are the same.
// Returns 0 when the file cannot be examined.
std::uint64_t inodeOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return 0;
    return status.st_ino;
}

class RoundTrip : public PublishTest {
  protected:
    // Text that compresses, random bytes that do not, savings around the margin (1 KiB and 5%),
    // an empty file, the same content twice and a program.
    const std::map<std::string, std::string> files_ = {
        {"services/hosting/main.mjs", textLines(3000)},
        {"services/hosting/data/packed.bin", randomBytes(300000, 1)},
        {"node.exe", randomBytes(20000, 2) + std::string(20000, 'A')},
        {"margin/zeros-1500.bin", std::string(1500, '\0')},
        {"margin/zeros-1000.bin", std::string(1000, '\0')},
        {"margin/saves-2-percent.bin", randomBytes(100000, 4) + std::string(3000, '\0')},
        {"margin/saves-8-percent.bin", randomBytes(100000, 5) + std::string(9000, '\0')},
        {"empty.txt", ""},
        {"a b/c (1)/d+e,f[2]!'g.txt", "odd but allowed"},
        {"copy/one.json", "{\"same\":true}"},
        {"copy/two.json", "{\"same\":true}"},
    };
    std::string launcher_ = randomBytes(5000, 3) + textLines(200);

    void SetUp() override {
        makeBuild(build(), files_, {});
        writeFile(build() / "TellurServer.exe", launcher_);
    }

    // Checks the plain blob of an entry, then its packed copy. A packedSize of 0 means that no
    // packed copy exists, so the file must be absent; otherwise its size must match and it must
    // unpack to the original content.
    void expectBlobsOf(const ManifestFile& entry, const std::string& content) const {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(entry.size, content.size());
        EXPECT_EQ(entry.sha256, sha256Of(content));
        EXPECT_EQ(readFile(store() / blobAddress(entry.sha256)), content);
        const auto packed = store() / compressedBlobAddress(entry.sha256);
        if (entry.packedSize == 0) {
            EXPECT_FALSE(std::filesystem::exists(packed));
            return;
        }
        EXPECT_EQ(std::filesystem::file_size(packed), entry.packedSize);
        const auto unpacked = dir() / "unpacked";
        decompressZstdFile(packed, unpacked, entry.size);
        EXPECT_EQ(readFile(unpacked), content);
    }
};

TEST_F(RoundTrip, LauncherAcceptsWhatWasPublishedAndGetsEveryByteBack) {
    publish(store(), build(), "1.0.0", "live", {"--notes", "First build"});

    const std::string indexDocument = readFile(store() / "channels.json");
    const ChannelIndex index = parseChannelIndex(indexDocument, kTestPublicKey);
    EXPECT_EQ(index, (ChannelIndex{{"live", "1.0.0"}}));
    // A signed document starts with 128 signature characters, at offsets 0 to 127, followed by a
    // line break at offset 128 and the JSON body from offset 129. The cuts at 128 and 129 in these
    // tests rest on that layout.
    EXPECT_EQ(indexDocument.substr(128), "\n{\"live\":\"1.0.0\"}");

    const std::string document = readFile(store() / "live/server.json");
    // The channel's copy is the build's manifest as added, stamped with a counter.
    const std::string added = readFile(store() / "builds/1.0.0/server.json");
    const auto released = parseServerManifest(document, kTestPublicKey).released;
    ASSERT_TRUE(released.has_value());
    // Both signatures are skipped, since they cover different bodies. The count of size - 130 also
    // drops the closing brace of the added body, so that the counter can be appended before a new
    // one: from a document of 1000 characters it takes 870, at offsets 129 to 998.
    EXPECT_EQ(document.substr(129), added.substr(129, added.size() - 130) +
                                        ",\"released\":" + std::to_string(*released) + "}");
    ASSERT_GT(document.size(), 129u);
    EXPECT_EQ(document.find_first_not_of("0123456789abcdef"), 128u);
    // ordered_json keeps the keys in the order they were read, so parsing and dumping gives back
    // the same text only if the body has no spare whitespace. The plain json type would sort the
    // keys and fail here.
    EXPECT_EQ(nlohmann::ordered_json::parse(document.substr(129)).dump(), document.substr(129))
        << "a compact body";

    const ServerManifest manifest = parseServerManifest(document, kTestPublicKey);
    EXPECT_EQ(manifest.version, "1.0.0");
    EXPECT_EQ(manifest.notes, "First build");
    ASSERT_TRUE(manifest.launcher);
    EXPECT_EQ(manifest.launcher->path, "TellurServer.exe");
    expectBlobsOf(*manifest.launcher, launcher_);

    std::map<std::string, std::string> listed;
    for (const auto& entry : manifest.files) {
        ASSERT_TRUE(files_.count(entry.path)) << entry.path;
        listed[entry.path] = files_.at(entry.path);
        expectBlobsOf(entry, files_.at(entry.path));
    }
    EXPECT_EQ(listed, files_) << "every file once, nothing else";

    struct Expectation {
        std::string path;
        bool compressed;
    };
    // A packed copy must save at least 1 KiB and 5%. 1000 zeros cannot save 1024 bytes, while 1500
    // can. The 3000 zeros behind 100000 random bytes save at most about 2.9% of 103000, which is
    // too little although it exceeds 1 KiB; 9000 zeros come to about 8.3% of 109000 and pass.
    const std::vector<Expectation> compression = {
        {"services/hosting/main.mjs", true},
        {"services/hosting/data/packed.bin", false},
        {"node.exe", true},
        {"margin/zeros-1500.bin", true},
        {"margin/zeros-1000.bin", false},
        {"empty.txt", false},
        {"margin/saves-2-percent.bin", false},
        {"margin/saves-8-percent.bin", true},
    };
    for (const auto& expected : compression) {
        const auto entry =
            std::find_if(manifest.files.begin(), manifest.files.end(),
                         [&](const ManifestFile& f) { return f.path == expected.path; });
        ASSERT_NE(entry, manifest.files.end());
        EXPECT_EQ(entry->packedSize != 0, expected.compressed) << expected.path;
    }
    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;
}

TEST_F(RoundTrip, ContentAlreadyInTheStoreIsNotWrittenAgain) {
    publish(store(), build(), "1.0.0", "live");
    const auto manifest =
        parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
    const auto unchanged = store() / blobAddress(manifest.launcher->sha256);
    const auto inode = inodeOf(unchanged);

    // One more line changes only main.mjs, so the second version shares all other content, the
    // launcher included, with the first.
    writeFile(build() / "services/hosting/main.mjs", textLines(3001));
    publish(store(), build(), "1.0.1", "live");
    EXPECT_EQ(inodeOf(unchanged), inode) << "the launcher's blob was rewritten";

    const auto second = parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
    EXPECT_EQ(second.version, "1.0.1");
    EXPECT_EQ(second.launcher->sha256, manifest.launcher->sha256);
    EXPECT_EQ(second.launcher->packedSize, manifest.launcher->packedSize);
    for (const auto& entry : std::filesystem::directory_iterator(store() / "blobs")) {
        // rfind with position 0 can match only at the start of the name, so this asks whether the
        // name begins with ".tmp".
        EXPECT_EQ(entry.path().filename().string().rfind(".tmp", 0), std::string::npos)
            << "a temporary file stayed";
    }
    const auto verified = verify();
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // Three manifests are the stored ones of 1.0.0 and 1.0.1 plus the single copy that live
    // serves, which the second publish replaced.
    EXPECT_NE(verified.output.find("checked 3 manifests"), std::string::npos) << verified.output;
}

TEST_F(RoundTrip, AddingTheSameVersionAgainNeedsTheSameBuild) {
    ASSERT_EQ(addVersion("2.0").exitCode, 0);
    const std::string first = readFile(store() / "builds/2.0/server.json");

    const auto again = addVersion("2.0");
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_NE(again.errors.find("already in the store with this content"), std::string::npos)
        << again.errors;
    EXPECT_EQ(readFile(store() / "builds/2.0/server.json"), first);

    // The version number is the same but one file now differs. The add must fail and leave the
    // stored manifest alone, because a version stands for one fixed content once it is in the
    // store.
    writeFile(build() / "empty.txt", "no longer empty");
    const auto changed = addVersion("2.0");
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_NE(changed.errors.find("version 2.0 is already in the store with different content"),
              std::string::npos)
        << changed.errors;
    EXPECT_EQ(readFile(store() / "builds/2.0/server.json"), first);
}

TEST_F(RoundTrip, ReportsProgressAndTotalsOnStandardError) {
    const auto result = addVersion("3.0");
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("tellur-publish: hashed 12 files"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("tellur-publish: added 3.0: 12 files"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("11 new blobs"), std::string::npos)
        << "the two equal files share one blob: " << result.errors;
}

// node.exe gets an unusual mode before publishing to show that none of it reaches the manifest.
// The check looks for the word "mode" anywhere in the body, so a fixture path containing that word
// would make it fail.
TEST_F(RoundTrip, ProgramsKeepTheirBytesAndNoModeIsPublished) {
    ::chmod((build() / "node.exe").c_str(), 0700);
    publish(store(), build(), "4.0", "dev");
    const auto manifest =
        parseServerManifest(readFile(store() / "dev/server.json"), kTestPublicKey);
    const std::string body = readFile(store() / "dev/server.json").substr(129);
    EXPECT_EQ(body.find("mode"), std::string::npos);
    const auto node = std::find_if(manifest.files.begin(), manifest.files.end(),
                                   [](const ManifestFile& f) { return f.path == "node.exe"; });
    ASSERT_NE(node, manifest.files.end());
    EXPECT_EQ(readFile(store() / blobAddress(node->sha256)), files_.at("node.exe"));
}

}  // namespace
}  // namespace tl::installer::testing
