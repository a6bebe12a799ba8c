#include "engine/signing_trust.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_session.h"
#include "engine/update_check.h"
#include "support/failure_of.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "vocabulary/launch_options.h"

namespace tl::installer::testing {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string manifestBody(const std::string& version) {
    const nlohmann::json file = {{"path", "node.exe"}, {"size", 10u}, {"sha256", kDigest}};
    const nlohmann::json launcher = {
        {"path", "TellurServer.exe"}, {"size", 20u}, {"sha256", kDigest}};
    return nlohmann::json{{"product", "server"},
                          {"version", version},
                          {"launcher", launcher},
                          {"files", nlohmann::json::array({file})}}
        .dump();
}

// keys.json under `root` naming `keys`, signed by every key of `signers`.
std::string keysDocument(std::uint64_t version, const std::string& root,
                         const std::vector<const GeneratedKey*>& keys,
                         const std::vector<const GeneratedKey*>& signers,
                         const char* expires = "2099-01-01T00:00:00Z") {
    nlohmann::json named = nlohmann::json::array();
    for (const GeneratedKey* key : keys)
        named.push_back(key->publicKeyHex);
    const std::string body = nlohmann::json{
        {"version", version},
        {"expires", expires},
        {"root", root},
        {"keys", named}}.dump();
    std::string document;
    for (const GeneratedKey* signer : signers)
        document += signer ? signatureLine(*signer, body) : testKeySignatureLine(body);
    return document + body;
}

class SigningTrustTest : public TempDirTest {
  protected:
    SigningTrustTest() {
        options.root = dir();
        options.server = native(server.url());
        options.channel = "live";
    }

    // The store's two documents for version `version`, signed by `key`.
    void publish(const std::string& version, const GeneratedKey& key) {
        const std::string index = nlohmann::json{{"live", version}}.dump();
        server.route("/channels.json", Response::ok(signatureLine(key, index) + index));
        const std::string manifest = manifestBody(version);
        server.route("/live/server.json", Response::ok(signatureLine(key, manifest) + manifest));
    }

    std::string check() {
        std::string version;
        const std::string failure = failureOf([&] {
            ReleaseClient client{options, openHttpSession()};
            version = checkForUpdate(client).version;
        });
        return failure.empty() ? version : failure;
    }

    std::filesystem::path keptKeys() const { return dir() / "trust" / "keys.json"; }

    std::string rejected(const std::string& description) const {
        return "Manifest signature rejected: not signed by " + description +
               ", which this launcher trusts";
    }

    static std::string described(std::uint64_t version,
                                 const std::vector<const GeneratedKey*>& keys) {
        std::string text = "the signing keys of keys.json version " + std::to_string(version);
        for (std::size_t i = 0; i < keys.size(); ++i)
            text += (i == 0 ? " (" : ", ") + keys[i]->publicKeyHex.substr(0, 16) + "...";
        return text + ")";
    }

    const std::string testRoot{kTestPublicKey};
    GeneratedKey signerA = generateKey();
    GeneratedKey signerB = generateKey();
    ScriptedHttpServer server;
    LaunchOptions options;
};

TEST_F(SigningTrustTest, AStoreWithoutKeysIsSignedByTheRootKeyAndNeverAskedForThem) {
    const std::string index = nlohmann::json{{"live", "1.0.0"}}.dump();
    server.route("/channels.json", Response::ok(signWithTestKey(index)));
    server.route("/live/server.json", Response::ok(signWithTestKey(manifestBody("1.0.0"))));
    EXPECT_EQ(check(), "1.0.0");
    EXPECT_TRUE(server.requestsFor("/keys.json").empty());
    EXPECT_FALSE(std::filesystem::exists(keptKeys()));

    // A document the root key did not sign sends the launcher to the store's keys once.
    publish("1.0.1", signerA);
    EXPECT_EQ(check(), rejected("the root key " + testRoot.substr(0, 16) + "..."));
    EXPECT_EQ(server.requestsFor("/keys.json").size(), 1u);
}

TEST_F(SigningTrustTest, DocumentsSignedByAnyDelegatedKeyAreAccepted) {
    server.route("/keys.json",
                 Response::ok(keysDocument(1, testRoot, {&signerA, &signerB}, {nullptr})));
    const std::string index = nlohmann::json{{"live", "1.0.0"}}.dump();
    server.route("/channels.json", Response::ok(signatureLine(signerA, index) + index));
    const std::string manifest = manifestBody("1.0.0");
    server.route("/live/server.json", Response::ok(signatureLine(signerB, manifest) + manifest));

    EXPECT_EQ(check(), "1.0.0");
    EXPECT_TRUE(std::filesystem::exists(keptKeys()));
    // From now on every check asks for the keys first.
    EXPECT_EQ(check(), "1.0.0");
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[requests.size() - 3].target, "/keys.json");
}

TEST_F(SigningTrustTest, ARevokedKeyStaysRevokedWhenTheOldKeysAreServedAgain) {
    const std::string keysV1 = keysDocument(1, testRoot, {&signerA, &signerB}, {nullptr});
    server.route("/keys.json", Response::ok(keysV1));
    publish("1.0.0", signerA);
    ASSERT_EQ(check(), "1.0.0");

    // signerA leaked: version 2 names signerB alone.
    server.route("/keys.json", Response::ok(keysDocument(2, testRoot, {&signerB}, {nullptr})));
    publish("6.6.6", signerA);
    EXPECT_EQ(check(), rejected(described(2, {&signerB})));

    server.route("/keys.json", Response::ok(keysV1));
    EXPECT_EQ(check(), rejected(described(2, {&signerB})));

    publish("1.0.1", signerB);
    EXPECT_EQ(check(), "1.0.1");
}

TEST_F(SigningTrustTest, RefusesWhatNoRootItTrustsVouchesFor) {
    const GeneratedKey otherRoot = generateKey();
    publish("1.0.0", signerA);
    const struct {
        const char* name;
        std::string keys;
        std::string expected;
    } cases[] = {
        {"expired", keysDocument(1, testRoot, {&signerA}, {nullptr}, "2020-01-01T00:00:00Z"),
         "Signing keys expired at 2020-01-01T00:00:00Z."},
        {"signed by another root", keysDocument(1, testRoot, {&signerA}, {&otherRoot}),
         "Manifest signature rejected: keys.json is not signed by the root key this launcher "
         "trusts (" +
             testRoot.substr(0, 16) + "...)"},
        {"a new root signed by the new root only",
         keysDocument(1, otherRoot.publicKeyHex, {&signerA}, {&otherRoot}),
         "Manifest signature rejected: keys.json is not signed by the root key this launcher "
         "trusts (" +
             testRoot.substr(0, 16) + "...)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/keys.json", Response::ok(c.keys));
        EXPECT_EQ(check(), c.expected);
        EXPECT_FALSE(std::filesystem::exists(keptKeys()));
    }
}

TEST_F(SigningTrustTest, OnceKeysWereAcceptedAStoreWithoutThemIsRefused) {
    server.route("/keys.json", Response::ok(keysDocument(1, testRoot, {&signerA}, {nullptr})));
    publish("1.0.0", signerA);
    ASSERT_EQ(check(), "1.0.0");

    server.route("/keys.json", Response::answer(404));
    const std::string index = nlohmann::json{{"live", "1.0.1"}}.dump();
    server.route("/channels.json", Response::ok(signWithTestKey(index)));
    EXPECT_EQ(check(),
              "Manifest signature rejected: the release server has no keys.json, but this "
              "install root has accepted signing keys before");
}

TEST_F(SigningTrustTest, FollowsChangesOfRootIncludingOnesItMissed) {
    const GeneratedKey root2 = generateKey();
    const GeneratedKey root3 = generateKey();
    server.route("/keys.json", Response::ok(keysDocument(1, testRoot, {&signerA}, {nullptr})));
    publish("1.0.0", signerA);
    ASSERT_EQ(check(), "1.0.0");

    // Two changes of root while this install root was not looking; the store keeps each.
    const std::string v2 = keysDocument(2, root2.publicKeyHex, {&signerA}, {nullptr, &root2});
    const std::string v3 = keysDocument(3, root3.publicKeyHex, {&signerB}, {&root2, &root3});
    server.route("/keys/2.json", Response::ok(v2));
    server.route("/keys/3.json", Response::ok(v3));
    server.route("/keys.json", Response::ok(v3));
    publish("1.0.1", signerB);
    EXPECT_EQ(check(), "1.0.1");

    // Signed by the third root alone, the next version is trusted from what was kept.
    server.route("/keys.json",
                 Response::ok(keysDocument(4, root3.publicKeyHex, {&signerB}, {&root3})));
    server.route("/keys/2.json", Response::answer(404));
    server.route("/keys/3.json", Response::answer(404));
    publish("1.0.2", signerB);
    EXPECT_EQ(check(), "1.0.2");
}

TEST_F(SigningTrustTest, ACheckThatOnlyReadsFollowsTheStoresKeysAndKeepsNothingOfThem) {
    server.route("/keys.json", Response::ok(keysDocument(1, testRoot, {&signerA}, {nullptr})));
    publish("1.0.0", signerA);
    ASSERT_EQ(check(), "1.0.0");
    const auto before = folderContents(dir());

    // Two changes of root and new signing keys, which a check that records would keep.
    const GeneratedKey root2 = generateKey();
    const GeneratedKey root3 = generateKey();
    const std::string v2 = keysDocument(2, root2.publicKeyHex, {&signerA}, {nullptr, &root2});
    const std::string v3 = keysDocument(3, root3.publicKeyHex, {&signerB}, {&root2, &root3});
    server.route("/keys/2.json", Response::ok(v2));
    server.route("/keys.json", Response::ok(v3));
    publish("1.0.1", signerB);

    TempDir elsewhere;
    ReleaseClient client{options, openHttpSession()};
    const PublishedBuilds builds =
        fetchPublishedBuilds(client, elsewhere.path() / "manifest.partial", RootRecord::nothing);
    EXPECT_EQ(builds.released.version, "1.0.1");
    EXPECT_EQ(folderContents(dir()), before);
    EXPECT_EQ(server.requestsFor("/keys/2.json").size(), 1u);
}

TEST_F(SigningTrustTest, ATamperedKeptDocumentIsFetchedAgain) {
    const std::string keys = keysDocument(1, testRoot, {&signerA}, {nullptr});
    server.route("/keys.json", Response::ok(keys));
    publish("1.0.0", signerA);
    ASSERT_EQ(check(), "1.0.0");

    std::string tampered = keys;
    tampered.back() = ' ';
    writeFile(keptKeys(), tampered);
    EXPECT_EQ(check(), "1.0.0");
    EXPECT_EQ(readFile(keptKeys()), keys);
}

TEST_F(SigningTrustTest, DocumentsLargerThanTheirLimitAreRefusedWhileTheyArrive) {
    const std::string oversized(1024 * 1024 + 1, ' ');
    const struct {
        const char* name;
        std::string target;
        Response response;
        std::string expected;
    } cases[] = {
        {"channels.json, by its length", "/channels.json", Response::ok(oversized),
         "Oversized download: channels.json is larger than 1048576 bytes (1 MiB), the most this "
         "launcher accepts."},
        {"channels.json, without a length", "/channels.json",
         Response::ok(oversized).withoutLength(),
         "Oversized download: channels.json is larger than 1048576 bytes (1 MiB), the most this "
         "launcher accepts."},
        {"keys.json", "/keys.json", Response::ok(oversized),
         "Oversized download: keys.json is larger than 1048576 bytes (1 MiB), the most this "
         "launcher accepts."},
        {"server.json, by its stated length", "/live/server.json",
         Response::ok("{}").with("Content-Length", "67108865").withoutLength(),
         "Oversized download: live/server.json is larger than 67108864 bytes (64 MiB), the most "
         "this launcher accepts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish("1.0.0", signerA);
        server.route("/keys.json", Response::ok(keysDocument(1, testRoot, {&signerA}, {nullptr})));
        server.route(c.target, Response(c.response));
        EXPECT_EQ(check(), c.expected);
    }
}

}  // namespace
}  // namespace tl::installer::testing
