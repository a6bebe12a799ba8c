/*
 * Runs the publisher's sync command as a child process against a Swift server and checks what
 * arrives in the bucket, through signed S3 requests, Swift's public listing and anonymous
 * downloads. The first fixture shares one server between its tests, and SetUp gives each of them a
 * new bucket. A test builds and publishes into a local store, syncs it, then compares bucket and
 * store by key, size, bytes or storage time; some also let a launcher install from the bucket. The
 * second fixture checks command lines that must be refused with exit code 2, and it starts no
 * server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aws_signed_http.h"
#include "publish/publish_test_support.h"
#include "support/digest.h"
#include "support/launcher_process.h"
#include "support/server_builds.h"
#include "support/swift_server.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// One Swift for all tests here: it takes seconds to start. Each test has a bucket of its own.
// Started by the first test rather than the suite's set-up, whose failure Google Test reports
// as skipped tests.
class ObjectStorageSync : public PublishTest {
  protected:
    // The server goes first, since its files lie inside the temporary folder that is deleted after
    // it.
    static void TearDownTestSuite() {
        swift_.reset();
        swiftFolder_.reset();
    }

    // The ASSERT at the end is fatal: if the bucket cannot be created, Google Test does not run
    // the test's body, which would otherwise fail in less obvious ways.
    void SetUp() override {
        // If starting the server throws, swift_ stays empty, so the next test tries again with a
        // new folder.
        if (!swift_) {
            swiftFolder_ = std::make_unique<TempDir>();
            swift_ = std::make_unique<SwiftServer>(swiftFolder_->path() / "swift");
        }
        // Counts on through the whole process: the buckets are called releases-1, releases-2 and
        // so on, and no test finds objects that an earlier one left on the shared server.
        static std::atomic<int> buckets{0};
        bucket_ = "releases-" + std::to_string(++buckets);
        // The public-read ACL lets curl and the launcher, which send no credentials, list and read
        // the bucket.
        const auto created =
            s3({"PUT", swift_->endpoint() + "/" + bucket_, {"x-amz-acl: public-read"}, {}, {}});
        ASSERT_EQ(created.status, 200) << created.body;
    }

    // Sends a request of the test's own, so that a test can create or alter things in the storage
    // without going through the publisher. It signs with the same key pair that sync() uses by
    // default.
    static AwsResponse s3(const AwsRequest& request) {
        return sendAwsRequest(
            request, {SwiftServer::kAccessKey, SwiftServer::kSecretKey, "", "us-east-1", "s3"});
    }

    // Syncs the test's store to the prefix tellur in the test's bucket. The keys travel in the
    // environment, never on the command line, and a test can pass other ones to provoke a refusal.
    // The options in extra come last.
    ChildResult sync(const std::vector<std::string>& extra = {},
                     const std::string& accessKey = SwiftServer::kAccessKey,
                     const std::string& secretKey = SwiftServer::kSecretKey) const {
        std::vector<std::string> arguments{"sync",
                                           "--store",
                                           store().string(),
                                           "--to",
                                           "s3://" + bucket_ + "/tellur",
                                           "--endpoint",
                                           swift_->endpoint()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ChildOptions options;
        // The variables without a value are listed because the AWS settings of the machine running
        // the tests could otherwise change the signature, the region or the endpoint.
        options.environment = {
            {"AWS_ACCESS_KEY_ID", accessKey},     {"AWS_SECRET_ACCESS_KEY", secretKey},
            {"AWS_SESSION_TOKEN", std::nullopt},  {"AWS_REGION", std::nullopt},
            {"AWS_DEFAULT_REGION", std::nullopt}, {"AWS_ENDPOINT_URL", std::nullopt}};
        return runChild(TELLUR_PUBLISH_TOOL, arguments, options);
    }

    // Every key below the prefix with its size, as anyone lists them over Swift's own API
    // (in one page, unlike the S3 listing the publisher pages through).
    std::map<std::string, std::uint64_t> listing() const {
        const auto file = dir() / "listing.json";
        const auto result =
            runChild("/usr/bin/curl", {"-sf", "-o", file.string(),
                                       swift_->publicUrl(bucket_) + "?format=json&prefix=tellur/"});
        EXPECT_EQ(result.exitCode, 0);
        std::map<std::string, std::uint64_t> keys;
        // With -f curl fails on an HTTP error. The empty map returned then could satisfy a test
        // that expects an empty bucket, but the EXPECT above has already failed that test.
        if (result.exitCode != 0)
            return keys;
        // Cuts off "tellur/", which is 7 characters long: tellur/channels.json becomes
        // channels.json, which is also its path below the store folder. The prefix in the query
        // guarantees that each name starts with it.
        for (const auto& entry : nlohmann::json::parse(readFile(file)))
            keys[entry.at("name").get<std::string>().substr(7)] = entry.at("bytes");
        return keys;
    }

    // An object as anyone reads it, without credentials: status, headers, body.
    AwsResponse anonymous(const std::string& key) const {
        // The body goes to a file and the headers to standard output, so binary content never
        // mixes with the lines parsed below. There is no -f here: a refusal or a missing object
        // comes back as a status for the caller to judge.
        const auto file = dir() / "anonymous";
        const auto result = runChild(
            "/usr/bin/curl",
            {"-s", "-D", "-", "-o", file.string(), swift_->publicUrl(bucket_) + "tellur/" + key});
        EXPECT_EQ(result.exitCode, 0) << key;
        AwsResponse response;
        std::istringstream head(result.output);
        for (std::string line; std::getline(head, line);) {
            // In "HTTP/1.1 200 OK" the number starts after the first space, and stol stops at the
            // next one. If there are several status lines, the last one counts.
            if (line.rfind("HTTP/", 0) == 0) {
                response.status = std::stol(line.substr(line.find(' ') + 1));
                continue;
            }
            // The blank line that ends the headers has no colon and is skipped here.
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // Header names may arrive in any case, so they are stored in lower case and the tests
            // look them up that way.
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            // Turns " no-cache\r" into "no-cache"; getline leaves the carriage return in place. If
            // nothing but blanks is left, find_last_not_of returns npos, npos + 1 wraps to 0 and
            // the whole value is erased.
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of("\r\n ") + 1);
            response.headers[name] = value;
        }
        response.body = fs::exists(file) ? readFile(file) : std::string();
        return response;
    }

    // When Swift stored the object, to the microsecond.
    double storedAt(const std::string& key) const {
        // Swift sends this header as seconds since the epoch with a fraction, which a double can
        // compare. If the header is absent, at() throws and the test fails.
        return std::stod(anonymous(key).headers.at("x-timestamp"));
    }

    // Gives the launcher the bucket's public address as its server, so it installs with no
    // credentials and no knowledge of S3. The installation stays in dir() / "root", where a test
    // can compare the files afterwards.
    std::string launcherInstall() const {
        const auto launcher = installTestLauncher(dir() / "download");
        const auto result = runChild(launcher,
                                     {"--once", "--root", (dir() / "root").string(), "--server",
                                      swift_->publicUrl(bucket_) + "tellur/"},
                                     isolatedLauncherOptions(dir() / "home"));
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        return result.output;
    }

    // Static because Google Test makes a new fixture object for each test, while the server has to
    // outlive them all.
    static inline std::unique_ptr<TempDir> swiftFolder_;
    static inline std::unique_ptr<SwiftServer> swift_;
    std::string bucket_;
};

// The keys come out in the map's order, sorted by byte. Blobs therefore precede channels.json and
// the other documents, and the first key is a blob if there is one.
std::vector<std::string> keysOf(const std::map<std::string, std::uint64_t>& listing) {
    std::vector<std::string> keys;
    for (const auto& [key, size] : listing)
        keys.push_back(key);
    return keys;
}

TEST_F(ObjectStorageSync, ALauncherInstallsFromTheBucketAndASecondSyncUploadsNothing) {
    const std::map<std::string, std::string> files = {
        {"services/hosting/main.mjs", textLines(3000)},
        {"services/hosting/assets/map.bin", randomBytes(300000, 21)},
        {"node.exe", "#!/bin/sh\necho node stand-in\n"},
    };
    makeBuild(build(), files, TELLUR_TEST_LAUNCHER);
    // The same build on two channels gives two server.json documents but no second set of blobs,
    // as blobs are stored under the hash of their content.
    publish(store(), build(), "1.0.0", "live");
    publish(store(), build(), "1.0.0", "dev");
    // Signing keys too: the test key names itself, so its releases stay valid.
    const auto delegated = runPublishTool({"delegate", "--root-key", key(), "--store",
                                           store().string(), "--signers", kTestPublicKeyText});
    ASSERT_EQ(delegated.exitCode, 0) << delegated.errors;

    const auto first = sync();
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    const auto stored = listing();
    const auto keys = keysOf(stored);
    // What a web server serves of the store, and nothing else of it.
    for (const auto& key : keys) {
        EXPECT_TRUE(key.rfind("blobs/", 0) == 0 || key == "channels.json" ||
                    key == "live/server.json" || key == "dev/server.json" || key == "keys.json" ||
                    key == "keys/1.json")
            << key;
        EXPECT_TRUE(fs::exists(store() / key)) << key;
    }
    // Next to the blobs there are 5 documents: channels.json, keys.json, keys/1.json and the
    // server.json of live and of dev. The loop above admits nothing but these and files of the
    // store, so an equal count means that no blob was left behind.
    const auto storeBlobs =
        std::distance(fs::directory_iterator(store() / "blobs"), fs::directory_iterator());
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(storeBlobs) + 5);

    // Stage by stage: what a document names is there before the document.
    const auto stageOf = [](const std::string& key) {
        if (key.rfind("blobs/", 0) == 0)
            return 0;
        if (key.rfind("keys/", 0) == 0)
            return 1;
        if (key == "keys.json")
            return 2;
        // Left over are channels.json, which must come last, and the server.json of each channel,
        // which names blobs and so follows them.
        return key == "channels.json" ? 4 : 3;
    };
    // Earliest and latest storage time for each of the 5 stages. The starting values 1e18 and 0
    // lie outside any real time, so the first key of a stage replaces both.
    std::vector<double> begun(5, 1e18), ended(5, 0);
    for (const auto& key : keys) {
        const double at = storedAt(key);
        begun[stageOf(key)] = std::min(begun[stageOf(key)], at);
        ended[stageOf(key)] = std::max(ended[stageOf(key)], at);
    }
    // The last object of a stage must be stored before the first one of the next. The order within
    // a stage is left open.
    for (int stage = 1; stage < 5; ++stage)
        EXPECT_LT(ended[stage - 1], begun[stage]) << "stage " << stage << " began too early";

    // Caches keep blobs for good and ask again for the documents.
    auto blob = anonymous(keys.front());
    // The first key is a blob, since the keys are sorted. A blob's name is the hash of its
    // content, so a cached copy cannot go stale; 31536000 seconds are 365 days.
    EXPECT_EQ(blob.headers["cache-control"], "public, max-age=31536000, immutable");
    EXPECT_EQ(blob.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(anonymous("channels.json").headers.at("cache-control"), "no-cache");
    EXPECT_EQ(anonymous("live/server.json").headers.at("cache-control"), "no-cache");
    EXPECT_EQ(anonymous("keys.json").headers.at("cache-control"), "no-cache");
    // The numbered key document is cached like a blob, unlike keys.json, which caches have to ask
    // for again.
    EXPECT_EQ(anonymous("keys/1.json").headers.at("cache-control"),
              "public, max-age=31536000, immutable");
    EXPECT_EQ(anonymous("channels.json").body, readFile(store() / "channels.json"));

    const auto output = launcherInstall();
    EXPECT_NE(output.find("Installed 1.0.0."), std::string::npos) << output;
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 random bytes.
    for (const auto& [path, content] : files)
        EXPECT_TRUE(readFile(dir() / "root/versions/1.0.0" / path) == content) << path;

    // The publisher's own count is not proof enough: storing an object again gives it a new time
    // even if the bytes are equal, so the times are compared as well.
    std::map<std::string, double> before;
    for (const auto& key : keys)
        before[key] = storedAt(key);
    const auto second = sync();
    ASSERT_EQ(second.exitCode, 0) << second.errors;
    // The colon and space in front pin the number; "0 uploaded" alone would also be found in "10
    // uploaded".
    EXPECT_NE(second.output.find(": 0 uploaded, " + std::to_string(keys.size()) + " unchanged"),
              std::string::npos)
        << second.output;
    for (const auto& key : keys)
        EXPECT_EQ(storedAt(key), before[key]) << key << " was uploaded again";
}

TEST_F(ObjectStorageSync, AChangedDocumentGoesUpAgainAndRemovedObjectsWaitForTheGracePeriod) {
    makeBuild(build(), {{"node.exe", "node 1\n"}, {"services/hosting/main.mjs", textLines(50)}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "1.0.0", "live");
    const auto first = sync();
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    const auto oldKeys = keysOf(listing());

    // Both files change but the launcher does not, so its blob is named by 2.0.0 too and has to
    // survive the removal below.
    makeBuild(build(), {{"node.exe", "node 2\n"}, {"services/hosting/main.mjs", textLines(60)}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "2.0.0", "live");
    // What a prune leaves: 1.0.0 and the blobs only it named are gone from the store.
    fs::remove_all(store() / "builds/1.0.0");
    std::vector<std::string> removed;
    for (const auto& key : oldKeys) {
        // "blobs/" has 6 characters and a SHA-256 in hex has 64, so this cuts out the hash and
        // ignores a suffix such as .zst. A blob whose hash the live manifest does not contain is
        // one that 2.0.0 does not need.
        if (key.rfind("blobs/", 0) == 0 &&
            readFile(store() / "live/server.json").find(key.substr(6, 64)) == std::string::npos) {
            fs::remove(store() / key);
            removed.push_back(key);
        }
    }
    // With nothing removed, the checks below would compare zero with zero and pass without testing
    // a deletion.
    ASSERT_FALSE(removed.empty());

    // This follows the removal within moments, so an hour cannot run out: the objects missing from
    // the store must be counted as waiting and stay readable, while the new documents still go up.
    const auto kept = sync({"--grace", "1h"});
    ASSERT_EQ(kept.exitCode, 0) << kept.errors;
    EXPECT_NE(
        kept.output.find(", 0 deleted, " + std::to_string(removed.size()) + " awaiting deletion"),
        std::string::npos)
        << kept.output;
    auto stored = listing();
    for (const auto& key : removed)
        EXPECT_TRUE(stored.count(key)) << key << " went before its grace period";
    EXPECT_EQ(anonymous("live/server.json").body, readFile(store() / "live/server.json"));
    EXPECT_EQ(anonymous("channels.json").body, readFile(store() / "channels.json"));
    EXPECT_NE(launcherInstall().find("Installed 2.0.0."), std::string::npos);

    // A grace period of 0 makes the waiting objects due at once. The store has not changed since
    // the last sync, so this run may delete but must not upload.
    const auto deleted = sync({"--grace", "0"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.errors;
    EXPECT_NE(deleted.output.find(": 0 uploaded, "), std::string::npos) << deleted.output;
    EXPECT_NE(deleted.output.find(std::to_string(removed.size()) + " deleted, 0 awaiting"),
              std::string::npos)
        << deleted.output;
    stored = listing();
    for (const auto& key : removed)
        EXPECT_FALSE(stored.count(key)) << key;
    // The other direction: whatever the bucket still holds has its file in the store.
    for (const auto& key : keysOf(stored))
        EXPECT_TRUE(fs::exists(store() / key)) << key;
}

TEST_F(ObjectStorageSync, ADocumentTheBucketHoldsDifferentlyGoesUpAgain) {
    makeBuild(build(), {{"node.exe", "node\n"}, {"services/hosting/main.mjs", "main\n"}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "1.0.0", "live");
    const auto first = sync();
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    // Same size, other bytes: only the content tells.
    std::string tampered = readFile(store() / "channels.json");
    // XOR with 1 flips the lowest bit, so the byte changes whatever it was.
    tampered[tampered.size() / 2] ^= 1;
    const auto put = s3({"PUT",
                         swift_->endpoint() + "/" + bucket_ + "/tellur/channels.json",
                         {"Content-Type: application/octet-stream"},
                         tampered,
                         {}});
    ASSERT_EQ(put.status, 200) << put.body;
    // Checks the premise: if the bucket did not serve the altered bytes, the sync below would have
    // nothing to put right.
    ASSERT_EQ(anonymous("channels.json").body, tampered);

    const auto result = sync();
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find(": 1 uploaded, "), std::string::npos) << result.output;
    EXPECT_EQ(anonymous("channels.json").body, readFile(store() / "channels.json"));
}

TEST_F(ObjectStorageSync, ALargeFileGoesUpInPartsAndComesBackWhole) {
    // 12u << 20 is 12 MiB, well above the 5 MiB threshold passed to sync. Random bytes do not
    // compress, so the object does not shrink below it.
    const std::string large = randomBytes(12u << 20, 22);
    makeBuild(build(),
              {{"node.exe", "node\n"},
               {"services/hosting/main.mjs", "main\n"},
               {"data/world.bin", large}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "1.0.0", "live", {"--level", "1"});

    const auto first = sync({"--multipart-threshold", "5MiB"});
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    // The address of the raw file, without the .zst suffix of a compressed blob, so the served
    // body can be compared with the content directly.
    const auto key = "blobs/" + sha256Of(large);
    const auto served = anonymous(key);
    // Swift keeps a multipart upload as a static large object.
    EXPECT_EQ(served.headers.count("x-static-large-object"), 1u) << "not uploaded in parts";
    EXPECT_TRUE(served.body == large);
    EXPECT_EQ(listing().at(key), large.size());
    EXPECT_NE(launcherInstall().find("Installed 1.0.0."), std::string::npos);

    // The ETag of a multipart upload is not the MD5 of the content, so a plain comparison with the
    // file's MD5 would never match. The second sync must still recognise the object as unchanged.
    const auto second = sync({"--multipart-threshold", "5MiB"});
    ASSERT_EQ(second.exitCode, 0) << second.errors;
    EXPECT_NE(second.output.find(": 0 uploaded, "), std::string::npos) << second.output;
}

TEST_F(ObjectStorageSync, ARefusalNamesTheObjectAndTheStatusButNeverTheSecret) {
    makeBuild(build(), {{"node.exe", "node\n"}, {"services/hosting/main.mjs", "main\n"}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "1.0.0", "live");
    struct Case {
        std::string accessKey, secretKey, expected;
    };
    // The first pair has a known key with a wrong secret and already fails at the listing. The
    // second is a valid account that may list but not write, so the run gets as far as the first
    // blob.
    const std::vector<Case> cases = {
        {SwiftServer::kAccessKey, "not-the-secret-7f3a",
         "listing of s3://" + bucket_ + "/tellur/ refused: HTTP 403 SignatureDoesNotMatch"},
        {SwiftServer::kReaderAccessKey, SwiftServer::kReaderSecretKey, "upload of blobs/"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.accessKey);
        const auto result = sync({}, test.accessKey, test.secretKey);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.errors.find(test.expected), std::string::npos) << result.errors;
        // Output and errors are searched together, as both may end up in a build log.
        EXPECT_EQ((result.output + result.errors).find(test.secretKey), std::string::npos)
            << result.errors;
    }
    // Run once more because the name of the refused blob stands between "upload of blobs/" and the
    // reason; the loop matches the first part, this the second.
    const auto reader = sync({}, SwiftServer::kReaderAccessKey, SwiftServer::kReaderSecretKey);
    EXPECT_NE(reader.errors.find(" refused: HTTP 403 AccessDenied"), std::string::npos)
        << reader.errors;
    // None of the three refused runs may have left an object behind.
    EXPECT_TRUE(listing().empty());
}

// Needs no storage: a refused command line never reaches the network (nothing listens on
// the endpoint's port, which would fail with 1, not 2).
class SyncCommandLine : public PublishTest {
  protected:
    ChildResult sync(const std::vector<std::string>& extra,
                     const std::string& to = "s3://releases/tellur",
                     const std::string& secretKey = "some-secret") const {
        std::vector<std::string> arguments{"sync", "--store",    store().string(),    "--to",
                                           to,     "--endpoint", "http://127.0.0.1:1"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ChildOptions options;
        // An empty secret empties the key ID as well, which gives the case of a user who has set
        // no credentials.
        options.environment = {{"AWS_ACCESS_KEY_ID", secretKey.empty() ? "" : "someone"},
                               {"AWS_SECRET_ACCESS_KEY", secretKey}};
        return runChild(TELLUR_PUBLISH_TOOL, arguments, options);
    }
};

TEST_F(SyncCommandLine, AWrongCommandLineIsRefusedBeforeAnythingHappens) {
    makeBuild(build(), {{"node.exe", "node\n"}, {"services/hosting/main.mjs", "main\n"}},
              TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "1.0.0", "live");
    // The options exist, but their values must be refused: S3 takes no part under 5 MiB except the
    // last, and the others are no size, a negative duration, an unknown unit, an empty region and
    // one with a colon.
    const std::vector<std::vector<std::string>> cases = {
        {"--multipart-threshold", "1MiB"},
        {"--multipart-threshold", "lots"},
        {"--grace", "-1d"},
        {"--grace", "1w"},
        {"--region", ""},
        {"--region", "eu:central"},
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        EXPECT_EQ(sync(extra).exitCode, 2);
    }
    // In turn: no bucket, another scheme, a capital letter, a bucket name of two characters where
    // S3 asks for at least three, and an empty segment in the path.
    for (const std::string to :
         {"s3://", "https://releases/x", "s3://Releases/x", "s3://ab/x", "s3://releases//x"}) {
        SCOPED_TRACE(to);
        const auto result = sync({}, to);
        EXPECT_EQ(result.exitCode, 2) << result.errors;
        // Exit code 2 could come from any option, so the message has to name the one at fault.
        EXPECT_NE(result.errors.find("--to"), std::string::npos) << result.errors;
    }
    const auto noCredentials = sync({}, "s3://releases/tellur", "");
    EXPECT_EQ(noCredentials.exitCode, 2);
    EXPECT_NE(noCredentials.errors.find("AWS_ACCESS_KEY_ID"), std::string::npos);
    // And what passes the command line does reach for the endpoint.
    const auto closed = sync({});
    // The counterpart to the cases above: with valid arguments the same endpoint gives 1, so their
    // 2 came from the arguments and not from the closed port.
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_NE(closed.errors.find("127.0.0.1:1"), std::string::npos) << closed.errors;
    EXPECT_EQ(closed.errors.find("some-secret"), std::string::npos) << closed.errors;
}

}  // namespace
}  // namespace tl::installer::testing
