/*
 * Publishes two versions into a temporary store, then checks what the verify command reports for
 * it when sound, when damaged in one place, and when read with a different public key. The fixture
 * signs with the test key and remembers the manifest entries of one compressed, one plain and one
 * patched file, from which the helpers build blob paths. The damage test restores the store from a
 * snapshot before each case, so cases do not affect one another. Expected report lines include
 * exact sizes, versions and counters, so changing the fixture's files or publishing order changes
 * them too.
 */
#include <gtest/gtest.h>

#include "publish/publish_test_support.h"
#include "release/server_manifest.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

class Verify : public PublishTest {
  protected:
    // The order of steps fixes the numbers expected later. The counter starts at 4000000000, so
    // publishing 1.0 to live takes 4000000001 and 1.1 to dev takes 4000000002. The script has to
    // change between the two calls, otherwise 1.1 would have no new blob and no patch.
    void SetUp() override {
        makeBuild(build(),
                  {{"node.exe", "n"},
                   {"services/hosting/main.mjs", textLines(2000)},
                   {"data.bin", randomBytes(4000, 7)}},
                  {});
        writeFile(build() / "TellurServer.exe", "launcher");
        // A counter ahead of the clock makes each one known in advance.
        writeFile(store() / "store.json", R"({"released":4000000000})");
        publish(store(), build(), "1.0", "live");
        writeFile(build() / "services/hosting/main.mjs", textLines(2001));
        publish(store(), build(), "1.1", "dev");
        const auto manifest =
            parseServerManifest(readFile(store() / "live/server.json"), kTestPublicKey);
        // Sorts the entries of 1.0 by whether they have a packedSize: the repetitive script has a
        // compressed copy, while the random bytes of data.bin do not.
        for (const auto& file : manifest.files) {
            if (file.path == "node.exe")
                continue;  // the stand-in every build needs; data.bin is the plain file here
            (file.packedSize ? packedFile_ : plainFile_) = file;
        }
        // The changed script of 1.1 travels as a patch from the one of 1.0.
        for (const auto& file :
             parseServerManifest(readFile(store() / "dev/server.json"), kTestPublicKey).files) {
            if (!file.patches.empty())
                patchedFile_ = file;
        }
    }
    // The name puts the result first and the base second: the 1.1 script's hash, then the 1.0
    // script's hash that the patch starts from.
    std::filesystem::path patch() const {
        return store() / "blobs" / (patchedFile_.sha256 + ".from-" + packedFile_.sha256 + ".zst");
    }
    std::filesystem::path blob(const ManifestFile& file) const {
        return store() / "blobs" / file.sha256;
    }
    std::filesystem::path packed(const ManifestFile& file) const {
        return blob(file).string() + ".zst";
    }

    // Re-signs the channel's manifest as added, with `stamps` (JSON members) in place of its own.
    void restamp(const std::string& channel, const std::string& stamps) {
        // Matches the channels as SetUp published them; a channel other than live is taken to be
        // dev.
        const std::string version = channel == "live" ? "1.0" : "1.1";
        // Starts from the copy under builds, not the channel's own, so the stamps are not there
        // twice. The first 129 characters are the signature part and are dropped, since the
        // changed body gets a new signature.
        std::string body = readFile(store() / "builds" / version / "server.json").substr(129);
        // Replaces the closing brace, so {"a":1} with "released":2 becomes {"a":1,"released":2}.
        // This needs a body that ends in the brace itself and has at least one member, or the
        // comma would make it invalid.
        body = body.substr(0, body.size() - 1) + "," + stamps + "}";
        writeFile(store() / channel / "server.json", signWithTestKey(body));
    }

    // packedFile_ is the 1.0 script and also the base of the patch, plainFile_ is data.bin of 1.0,
    // and patchedFile_ is the 1.1 script.
    ManifestFile packedFile_, plainFile_, patchedFile_;
};

// Keeps the length unchanged, so a size check cannot notice the damage and the content itself has
// to be checked. The file must not be empty, as back() needs a last character.
void flipLastByte(const std::filesystem::path& file) {
    std::string content = readFile(file);
    content.back() = static_cast<char>(content.back() ^ 0x01);
    writeFile(file, content);
}

TEST_F(Verify, ASoundStorePasses) {
    const auto result = verify();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The five blobs are the 8-byte launcher, the 1-byte node.exe, both versions of the script and
    // the 4000 bytes of data.bin. Files that did not change between 1.0 and 1.1 share a blob and
    // are counted once. The two compressed ones are the scripts.
    EXPECT_EQ(result.output,
              "store " + store().string() +
                  "\nchannel dev: 1.1, release 4000000002\nchannel live: 1.0, release "
                  "4000000001\nchecked 4 manifests, 5 blobs (" +
                  std::to_string(8 + 1 + textLines(2000).size() + textLines(2001).size() + 4000) +
                  " bytes), 2 of them also compressed, 1 patches\nOK\n");
    ASSERT_EQ(patchedFile_.patches.size(), 1u);
    EXPECT_EQ(patchedFile_.patches[0].from, packedFile_.sha256);
    EXPECT_EQ(patchedFile_.patches[0].packedSize, std::filesystem::file_size(patch()));
}

TEST_F(Verify, CatchesEveryKindOfDamage) {
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string problem;  // a line of the report
    };
    // The expected lines are built here, while the store is still whole, but the damage functions
    // run later in the loop. Some lines stop early, for example after "in ", and so leave open
    // which manifest is named or what detail follows.
    const std::vector<Case> cases = {
        {"a changed blob", [&] { flipLastByte(blob(plainFile_)); },
         "problem: " + blob(plainFile_).string() +
             " does not match its SHA-256 (data.bin in builds/1.0/server.json)"},
        {"a cut blob", [&] { writeFile(blob(plainFile_), "cut"); },
         "problem: " + blob(plainFile_).string() +
             " holds 3 bytes, not 4000 (data.bin in builds/1.0/server.json)"},
        {"a missing blob", [&] { std::filesystem::remove(blob(plainFile_)); },
         "problem: " + blob(plainFile_).string() +
             " is missing (data.bin in builds/1.0/server.json)"},
        {"a changed compressed blob", [&] { flipLastByte(packed(packedFile_)); },
         "problem: " + packed(packedFile_).string() + ": Corrupt compressed download: "},
        {"a missing compressed blob", [&] { std::filesystem::remove(packed(packedFile_)); },
         "problem: " + packed(packedFile_).string() + " is missing (services/hosting/main.mjs in "},
        {"a changed patch", [&] { flipLastByte(patch()); },
         "problem: " + patch().string() + ": Corrupt patch: "},
        {"a patch of the wrong size", [&] { writeFile(patch(), readFile(patch()) + "x"); },
         "problem: " + patch().string() + " holds " +
             std::to_string(patchedFile_.patches[0].packedSize + 1) +
             " bytes, not the packedSize " + std::to_string(patchedFile_.patches[0].packedSize) +
             " (services/hosting/main.mjs in "},
        {"a missing patch", [&] { std::filesystem::remove(patch()); },
         "problem: " + patch().string() + " is missing (services/hosting/main.mjs in "},
        {"a patch from another base",
         [&] {
             // Made from the other file: the right size, the wrong result.
             std::filesystem::copy_file(blob(plainFile_), blob(packedFile_),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "problem: " + patch().string() + ": Corrupt patch: "},
        {"an index with a bad signature",
         [&] {
             // Swaps the first signature character for another valid hex digit, so the envelope
             // keeps its form and the signature check is what fails.
             auto index = readFile(store() / "channels.json");
             index[0] = index[0] == '0' ? '1' : '0';
             writeFile(store() / "channels.json", index);
         },
         "problem: " + (store() / "channels.json").string() + ": Manifest signature rejected"},
        {"a channel manifest of another version",
         [&] {
             std::filesystem::copy_file(store() / "builds/1.1/server.json",
                                        store() / "live/server.json",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "problem: " + (store() / "live/server.json").string() +
             " holds version 1.1 but channels.json names 1.0 for live"},
        {"a missing channel manifest",
         [&] { std::filesystem::remove(store() / "dev/server.json"); },
         "problem: " + (store() / "dev/server.json").string() + " is missing"},
        {"a missing index", [&] { std::filesystem::remove(store() / "channels.json"); },
         "problem: " + (store() / "channels.json").string() + " is missing"},
        {"an expired channel manifest",
         [&] { restamp("live", R"("released":1,"expires":"2020-01-01T00:00:00Z")"); },
         "problem: " + (store() / "live/server.json").string() +
             " expired at 2020-01-01T00:00:00Z; run tellur-publish refresh --channel live"},
        {"a release counter that is no number", [&] { restamp("dev", R"("released":"2")"); },
         "problem: " + (store() / "dev/server.json").string() +
             ": Invalid manifest release counter"},
        {"an expiry that is no time",
         [&] { restamp("dev", R"("released":2,"expires":"tomorrow")"); },
         "problem: " + (store() / "dev/server.json").string() + ": Invalid manifest expiry time"},
        {"a build manifest in the wrong folder",
         [&] { std::filesystem::rename(store() / "builds/1.1", store() / "builds/1.2"); },
         "problem: " + (store() / "builds/1.2/server.json").string() + " holds version 1.1"},
    };
    // Taken once before any damage, as path and content pairs.
    const auto pristine = filesBelow(store());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting the whole store first also clears away renamed folders, which rewriting the old
        // files alone would leave behind.
        std::filesystem::remove_all(store());
        for (const auto& [path, content] : pristine)
            writeFile(store() / path, content);
        // Shows that the restored store passes, so a problem reported next can only come from this
        // case's damage.
        ASSERT_EQ(verify().exitCode, 0);
        c.damage();
        const auto result = verify();
        EXPECT_EQ(result.exitCode, 1);
        // The leading line break demands that the problem starts a line of its own, while its end
        // may be followed by more detail.
        EXPECT_NE(result.output.find("\n" + c.problem), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(" problems\n"), std::string::npos) << result.output;
    }
}

// The store is left as published and only the key differs. It has the usual 64 characters, so the
// refusal comes from the signature and not from the key's length.
TEST_F(Verify, RefusesAStoreSignedByAnotherKey) {
    const auto result = runPublishTool(
        {"verify", "--store", store().string(), "--public-key", std::string(64, 'a')});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("problem: " + (store() / "channels.json").string() +
                                 ": Manifest signature rejected"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace tl::installer::testing
