#include "engine/update_check.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_session.h"
#include "release/rollout.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "vocabulary/launch_options.h"

namespace tl::installer::testing {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string signedIndex(const nlohmann::json& channels) {
    return signWithTestKey(channels.dump());
}

std::string signedManifest(const std::string& version, const std::string& product = "server") {
    const nlohmann::json file = {{"path", "node.exe"}, {"size", 10u}, {"sha256", kDigest}};
    const nlohmann::json launcher = {
        {"path", "TellurServer.exe"}, {"size", 20u}, {"sha256", kDigest}};
    return signWithTestKey(nlohmann::json{{"product", product},
                                          {"version", version},
                                          {"launcher", launcher},
                                          {"files", nlohmann::json::array({file})}}
                               .dump());
}

class UpdateCheckTest : public TempDirTest {
  protected:
    UpdateCheckTest() {
        options.root = dir();
        options.server = native(server.url());
        options.channel = "live";
    }

    std::filesystem::path partial() const { return dir() / "manifest.partial"; }

    std::vector<std::string> requestedTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests())
            targets.push_back(request.target);
        return targets;
    }

    ScriptedHttpServer server;
    LaunchOptions options;
    ReleaseClient client{options, openHttpSession()};
};

TEST(ChannelDisplayName, IsDevOnlyForTheDevChannel) {
    EXPECT_EQ(channelDisplayName("dev"), "Dev");
    EXPECT_EQ(channelDisplayName("live"), "Live");
    EXPECT_EQ(channelDisplayName(""), "Live");
    EXPECT_EQ(channelDisplayName("Dev"), "Live");
}

TEST_F(UpdateCheckTest, ReturnsThePublishedManifestAfterOneAttempt) {
    server.route("/channels.json",
                 Response::ok(signedIndex({{"live", "0.1.4"}, {"dev", "0.2.0"}})));
    server.route("/live/server.json", Response::ok(signedManifest("0.1.4")));
    server.route("/dev/server.json", Response::ok(signedManifest("0.2.0")));

    const ServerManifest manifest = checkForUpdate(client);
    EXPECT_EQ(manifest.version, "0.1.4");
    ASSERT_TRUE(manifest.launcher);
    EXPECT_EQ(manifest.launcher->path, "TellurServer.exe");
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].path, "node.exe");
    EXPECT_EQ(requestedTargets(),
              (std::vector<std::string>{"/channels.json", "/live/server.json"}));
    EXPECT_FALSE(std::filesystem::exists(partial()));
}

// Both documents change in place on the server; a cache on the way that kept an old pair
// would hold the check in "being published" for as long as it keeps them.
TEST_F(UpdateCheckTest, AsksCachesToRevalidateBothDocuments) {
    server.route("/channels.json", Response::ok(signedIndex({{"live", "0.1.4"}})));
    server.route("/live/server.json", Response::ok(signedManifest("0.1.4")));
    checkForUpdate(client);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    }
}

TEST_F(UpdateCheckTest, AsksForTheDevManifestOnTheDevChannel) {
    options.channel = "dev";
    server.route("/channels.json",
                 Response::ok(signedIndex({{"live", "0.1.4"}, {"dev", "0.2.0"}})));
    server.route("/dev/server.json", Response::ok(signedManifest("0.2.0")));
    EXPECT_EQ(checkForUpdate(client).version, "0.2.0");
    EXPECT_EQ(requestedTargets(), (std::vector<std::string>{"/channels.json", "/dev/server.json"}));
}

struct FailureCase {
    const char* name;
    std::string channel;
    std::map<std::string, Response> routes;
    std::string error;
    std::vector<std::string> requested;
    int deniedStatus = 0;  // HttpAccessDenied::status when it is one
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateCheckFailureTest : public UpdateCheckTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateCheckFailureTest, FailsWithTheMessageForTheUser) {
    const FailureCase& c = GetParam();
    options.channel = c.channel;
    for (const auto& [target, response] : c.routes)
        server.route(target, response);

    std::string error;
    int deniedStatus = 0;
    try {
        checkForUpdate(client);
        ADD_FAILURE() << "the check succeeded";
    } catch (const HttpAccessDenied& denied) {
        error = denied.what();
        deniedStatus = denied.status;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    std::string expected = c.error;
    if (const auto at = expected.find("{server}"); at != std::string::npos)
        expected.replace(at, 8, server.url());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(deniedStatus, c.deniedStatus);
    EXPECT_EQ(requestedTargets(), c.requested);
    EXPECT_FALSE(std::filesystem::exists(partial()));  // no status but 200 creates it
}

std::string liveOnlyIndex() {
    return signedIndex({{"live", "0.1.4"}});
}
std::string bothIndex() {
    return signedIndex({{"live", "0.1.4"}, {"dev", "0.2.0"}});
}
const std::vector<std::string> kIndexOnly = {"/channels.json"};
const std::vector<std::string> kIndexAndLive = {"/channels.json", "/live/server.json"};

INSTANTIATE_TEST_SUITE_P(
    Server, UpdateCheckFailureTest,
    ::testing::Values(FailureCase{"ChannelNotPublished",
                                  "dev",
                                  {{"/channels.json", Response::ok(liveOnlyIndex())}},
                                  "Dev has no published build.",
                                  kIndexOnly},
                      FailureCase{"NoChannelChosen",
                                  "",
                                  {{"/channels.json", Response::ok(bothIndex())}},
                                  "Live has no published build.",
                                  kIndexOnly},
                      FailureCase{"NoLiveManifest",
                                  "live",
                                  {{"/channels.json", Response::ok(bothIndex())}},
                                  "Live has no Windows server yet. Try the Dev channel.",
                                  kIndexAndLive},
                      FailureCase{"NoDevManifest",
                                  "dev",
                                  {{"/channels.json", Response::ok(bothIndex())}},
                                  "Dev has no Windows server yet. Try the Dev channel.",
                                  {"/channels.json", "/dev/server.json"}},
                      FailureCase{"NoIndex",
                                  "live",
                                  {{"/channels.json", Response::answer(404)}},
                                  "Download HTTP status 404: {server}channels.json",
                                  kIndexOnly},
                      FailureCase{"ManifestForbidden",
                                  "live",
                                  {{"/channels.json", Response::ok(bothIndex())},
                                   {"/live/server.json", Response::answer(403)}},
                                  "Access denied by the Tellur server. ({server}live/server.json)",
                                  kIndexAndLive,
                                  403},
                      FailureCase{"IndexUnauthorized",
                                  "live",
                                  {{"/channels.json", Response::answer(401)}},
                                  "Access denied by the Tellur server. ({server}channels.json)",
                                  kIndexOnly,
                                  401},
                      FailureCase{"ManifestServerError",
                                  "live",
                                  {{"/channels.json", Response::ok(bothIndex())},
                                   {"/live/server.json", Response::answer(500)}},
                                  "Download HTTP status 500: {server}live/server.json",
                                  kIndexAndLive},
                      FailureCase{
                          "ManifestOfAnotherProduct",
                          "live",
                          {{"/channels.json", Response::ok(bothIndex())},
                           {"/live/server.json", Response::ok(signedManifest("0.1.4", "tool"))}},
                          "Not a server manifest",
                          kIndexAndLive},
                      FailureCase{"IndexWithAnUnknownChannel",
                                  "live",
                                  {{"/channels.json",
                                    Response::ok(signedIndex({{"live", "0.1.4"}, {"beta", "1"}}))}},
                                  "Unknown release channel",
                                  kIndexOnly}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// After a disagreement the manifest is asked for under the version the index names: a cache
// that keeps the old one whatever "no-cache" says costs one attempt, not its lifetime.
TEST_F(UpdateCheckTest, WaitsForAManifestThatCatchesUpWithTheIndexPastAStaleCache) {
    server.route("/channels.json", Response::ok(liveOnlyIndex()));
    server.route("/live/server.json", Response::ok(signedManifest("0.1.3")));  // stale for ever
    server.route("/live/server.json?v=0.1.4", Response::ok(signedManifest("0.1.4")));
    EXPECT_EQ(checkForUpdate(client).version, "0.1.4");
    EXPECT_EQ(requestedTargets(),
              (std::vector<std::string>{"/channels.json", "/live/server.json", "/channels.json",
                                        "/live/server.json?v=0.1.4"}));
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Cache-Control"), "no-cache") << request.target;
    EXPECT_FALSE(std::filesystem::exists(partial()));
}

// A server that compresses the manifest whatever the request asked for is named for that, not
// taken for a document without a signature.
TEST_F(UpdateCheckTest, AGzippedManifestIsRefusedForItsEncoding) {
    server.route("/channels.json", Response::ok(liveOnlyIndex()));
    server.route(
        "/live/server.json",
        Response::ok(std::string("\x1f\x8b\x08\x00rest", 8)).with("Content-Encoding", "gzip"));
    std::string error;
    try {
        checkForUpdate(client);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    EXPECT_EQ(error, "Download refused: Content-Encoding gzip");
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
}

// A server of plain files ignores the query.
TEST_F(UpdateCheckTest, AServerThatIgnoresTheQueryStillServesTheManifest) {
    writeFile(dir() / "store" / "live" / "server.json", signedManifest("0.1.4"));
    server.serveFolder(dir() / "store");
    server.routeSequence("/channels.json", {Response::ok(signedIndex({{"live", "0.1.5"}})),
                                            Response::ok(liveOnlyIndex())});
    EXPECT_EQ(checkForUpdate(client).version, "0.1.4");
    EXPECT_EQ(requestedTargets(),
              (std::vector<std::string>{"/channels.json", "/live/server.json", "/channels.json",
                                        "/live/server.json?v=0.1.4"}));
}

// Takes six seconds: three attempts, each followed by the two-second pause.
TEST_F(UpdateCheckTest, GivesUpOnAChannelThatStaysInTheMiddleOfPublishing) {
    server.route("/channels.json", Response::ok(signedIndex({{"live", "0.1.5"}})));
    server.route("/live/server.json", Response::ok(signedManifest("0.1.4")));
    server.route("/live/server.json?v=0.1.5", Response::ok(signedManifest("0.1.4")));
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
        checkForUpdate(client);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    EXPECT_EQ(error, "Live is being published. Retrying later.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < 3; ++attempt) {
        expected.push_back("/channels.json");
        expected.push_back(attempt == 0 ? "/live/server.json" : "/live/server.json?v=0.1.5");
    }
    EXPECT_EQ(requestedTargets(), expected);
}

TEST_F(UpdateCheckTest, RemovesALeftoverTemporaryFileBeforeTheFirstDownload) {
    writeFile(partial(), "half of an older manifest");
    server.route("/channels.json", Response::answer(404));
    EXPECT_THROW(checkForUpdate(client), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(UpdateCheckTest, StartsAfreshAfterAnAbortedFetch) {
    const std::string manifest = signedManifest("0.1.4");
    server.route("/channels.json", Response::ok(liveOnlyIndex()));
    server.routeSequence("/live/server.json",
                         {Response::ok(manifest.substr(0, 40))
                              .with("Content-Length", std::to_string(manifest.size()))
                              .closing(),
                          Response::ok(manifest)});
    EXPECT_THROW(
        {
            try {
                checkForUpdate(client);
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Incomplete download: " + server.url() + "live/server.json");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(readFile(partial()), manifest.substr(0, 40));  // what the failed fetch left

    EXPECT_EQ(checkForUpdate(client).version, "0.1.4");
    EXPECT_FALSE(std::filesystem::exists(partial()));
}

// The channel's manifest of 0.1.4 carrying a rollout of `rolled` (a signed manifest) to
// `percent` of the roots.
std::string manifestRollingOut(const std::string& rolled, unsigned percent,
                               const std::string& version = "0.2.0") {
    auto body = nlohmann::json::parse(signedManifest("0.1.4").substr(129));
    body["rollout"] = {{"version", version}, {"percent", percent}, {"manifest", rolled}};
    return signWithTestKey(body.dump());
}

TEST_F(UpdateCheckTest, ARootWithoutABuildTakesTheRolloutAndKeepsItsIdentity) {
    server.route("/channels.json", Response::ok(signedIndex({{"live", "0.1.4"}})));
    const std::string rolled = signedManifest("0.2.0");
    server.route("/live/server.json", Response::ok(manifestRollingOut(rolled, 1)));

    const ServerManifest manifest = checkForUpdate(client);
    EXPECT_EQ(manifest.version, "0.2.0");
    EXPECT_EQ(manifest.document, rolled);
    const std::string identity = testing::readFile(dir() / "root-identity");
    EXPECT_EQ(identity.size(), 32u);

    // With a build that is not the rollout's, a 1% share almost never takes it; the root
    // whose place lies outside keeps the fully released build, and the same at every check.
    testing::writeFile(dir() / "current.json", R"({"version":"0.1.4"})");
    const bool inside = rolloutPlace(identity, "0.2.0") < 100;
    for (int check = 0; check < 2; ++check)
        EXPECT_EQ(checkForUpdate(client).version, inside ? "0.2.0" : "0.1.4");
    EXPECT_EQ(testing::readFile(dir() / "root-identity"), identity);
}

TEST_F(UpdateCheckTest, ARolloutWhoseManifestIsNotItsBuildOrNotSignedIsRefused) {
    server.route("/channels.json", Response::ok(signedIndex({{"live", "0.1.4"}})));
    const GeneratedKey other = generateKey();
    const std::string body = signedManifest("0.2.0").substr(129);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {signedManifest("0.3.0"), "Live rolls out 0.2.0 with the manifest of 0.3.0"},
        {signatureLine(other, body) + body, "Manifest signature rejected"},
    };
    for (const auto& [rolled, message] : cases) {
        server.route("/live/server.json", Response::ok(manifestRollingOut(rolled, 50)));
        try {
            checkForUpdate(client);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const std::exception& failure) {
            EXPECT_NE(std::string(failure.what()).find(message), std::string::npos)
                << failure.what();
        }
    }
}

TEST_F(UpdateCheckTest, ARolloutKeyInAnotherFormIsIgnored) {
    server.route("/channels.json", Response::ok(signedIndex({{"live", "0.1.4"}})));
    auto body = nlohmann::json::parse(signedManifest("0.1.4").substr(129));
    body["rollout"] = {{"version", "0.2.0"}, {"share", "10%"}};
    server.route("/live/server.json", Response::ok(signWithTestKey(body.dump())));
    EXPECT_EQ(checkForUpdate(client).version, "0.1.4");
}

}  // namespace
}  // namespace tl::installer::testing
