#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/http_session.h"
#include "engine/update_check.h"
#include "state/kept_document.h"
#include "support/failure_message.h"
#include "support/native.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "vocabulary/launch_options.h"

namespace tl::installer::testing {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// One line per request in the access log of the nginx below.
struct LoggedRequest {
    std::string target;
    int status = 0;
    std::size_t requestBytes = 0;   // request line and headers as received
    std::size_t responseBytes = 0;  // status line, headers and body as sent
};

std::vector<LoggedRequest> loggedRequests(const NginxServer& nginx) {
    std::vector<LoggedRequest> requests;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);) {
        LoggedRequest request;
        std::istringstream fields(line);
        fields >> request.target >> request.status >> request.requestBytes >> request.responseBytes;
        requests.push_back(request);
    }
    return requests;
}

// A store published by the real tool and served by a real nginx, whose documents carry
// ETag and Last-Modified as nginx sends them for static files.
class KeptDocuments : public TempDirTest {
  protected:
    KeptDocuments() {
        options_.root = dir() / "root";
        std::filesystem::create_directories(options_.root);
        options_.channel = "live";
    }

    void publishFiles(int count) {
        std::map<std::string, std::string> files;
        // What the publisher requires of a server build, then the data files.
        files["node.exe"] = "node";
        files["services/hosting/main.mjs"] = "main";
        for (int i = 0; i < count; ++i)
            files["data/d" + std::to_string(i / 100) + "/f" + std::to_string(i)] =
                "content " + std::to_string(i);
        writeFile(dir() / "launcher", "launcher");
        makeBuild(dir() / "build", files, dir() / "launcher");
        publish(dir() / "store", dir() / "build", "1.0.0", "live", {"--level", "1"});
        settle();
        nginx_.emplace(dir() / "store", std::nullopt, "$uri $status $request_length $bytes_sent");
        options_.server = native(nginx_->url());
    }

    // Only the two documents, written as the publisher writes them: a manifest of `count`
    // entries, quicker to make than publishing that many files.
    void serveSignedDocuments(int count) {
        nlohmann::json files = nlohmann::json::array();
        for (int i = 0; i < count; ++i)
            files.push_back(
                {{"path", "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i)},
                 {"size", 10u},
                 {"sha256", kDigest}});
        const nlohmann::json launcher = {
            {"path", "TellurServer.exe"}, {"size", 20u}, {"sha256", kDigest}};
        writeFile(dir() / "store" / "channels.json",
                  signWithTestKey(nlohmann::json{{"live", "1.0.0"}}.dump()));
        writeFile(dir() / "store" / "live" / "server.json", signWithTestKey(nlohmann::json{
                                                                {"product", "server"},
                                                                {"version", "1.0.0"},
                                                                {"released", 1u},
                                                                {"launcher", launcher},
                                                                {"files",
                                                                 files}}.dump()));
        settle();
        nginx_.emplace(dir() / "store", std::nullopt, "$uri $status $request_length $bytes_sent");
        options_.server = native(nginx_->url());
    }

    // Documents written a minute ago: nginx's validators of a file changed within the second
    // of the answer are not kept (the file could change again within that second).
    void settle() {
        const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
        std::filesystem::last_write_time(dir() / "store" / "channels.json", before);
        std::filesystem::last_write_time(dir() / "store" / "live" / "server.json", before);
    }

    std::string check() {
        ReleaseClient client{options_, openHttpSession()};
        return messageOf([&] { version_ = checkForUpdate(client).version; });
    }

    // The requests for the two documents from the `first` on (a rejected signature also
    // asks for keys.json, which is not counted here), once nginx has logged `count` of them:
    // a worker writes its line after the answer has gone out, and the next check may be
    // answered by another worker before it does.
    std::vector<LoggedRequest> requestsSince(std::size_t first, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<LoggedRequest> documents;
            for (const auto& request : loggedRequests(*nginx_)) {
                if (request.target != "/keys.json")
                    documents.push_back(request);
            }
            if (documents.size() >= first + count || std::chrono::steady_clock::now() > deadline) {
                documents.erase(documents.begin(),
                                documents.begin() +
                                    static_cast<std::ptrdiff_t>(std::min(first, documents.size())));
                return documents;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::filesystem::path keptManifest() const {
        return options_.root / "documents" / "live" / "server.json";
    }

    std::optional<NginxServer> nginx_;
    LaunchOptions options_;
    std::string version_;
};

// The idle check: both documents answered 304, a few hundred bytes each way in all, and
// the kept manifest still went through every check (its version comes back).
TEST_F(KeptDocuments, AnIdleCheckCostsBothDocumentsNothingButTheirHeaders) {
    serveSignedDocuments(5000);
    ASSERT_EQ(check(), "(no failure)");
    const auto first = requestsSince(0, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].status, 200);
    EXPECT_EQ(first[1].status, 200);
    EXPECT_GT(first[1].responseBytes, 500'000u);  // 5,000 entries

    version_.clear();
    ASSERT_EQ(check(), "(no failure)");
    EXPECT_EQ(version_, "1.0.0");
    const auto idle = requestsSince(2, 2);
    ASSERT_EQ(idle.size(), 2u);
    std::size_t bytes = 0;
    for (const auto& request : idle) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.status, 304);
        bytes += request.requestBytes + request.responseBytes;
    }
    EXPECT_LE(bytes, 2048u);
    RecordProperty("idle_check_bytes", std::to_string(bytes));
    EXPECT_FALSE(std::filesystem::exists(options_.root / "manifest.partial"));
}

// A kept copy changed on disk fails its signature check; the manifest is fetched whole
// again and the root keeps a good copy from then on.
TEST_F(KeptDocuments, AKeptManifestAlteredOnDiskIsFetchedWholeAgain) {
    publishFiles(3);
    ASSERT_EQ(check(), "(no failure)");
    ASSERT_EQ(requestsSince(0, 2).size(), 2u);
    std::string record = readFile(keptManifest());
    const auto at = record.find("\"1.0.0\"");
    ASSERT_NE(at, std::string::npos);
    record.replace(at, 7, "\"9.0.0\"");
    writeFile(keptManifest(), record);

    ASSERT_EQ(check(), "(no failure)");
    EXPECT_EQ(version_, "1.0.0");
    const auto again = requestsSince(2, 3);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].status, 304);  // channels.json
    EXPECT_EQ(again[1].target, "/live/server.json");
    EXPECT_EQ(again[1].status, 304);
    EXPECT_EQ(again[2].target, "/live/server.json");
    EXPECT_EQ(again[2].status, 200);

    ASSERT_EQ(check(), "(no failure)");
    const auto recovered = requestsSince(5, 2);
    ASSERT_EQ(recovered.size(), 2u);
    EXPECT_EQ(recovered[1].status, 304);
}

// A damaged record (no validators line) is no copy at all: the document is fetched whole.
TEST_F(KeptDocuments, ARecordThatCannotBeReadIsIgnored) {
    publishFiles(3);
    ASSERT_EQ(check(), "(no failure)");
    ASSERT_EQ(requestsSince(0, 2).size(), 2u);
    writeFile(keptManifest(), "");
    writeFile(options_.root / "documents" / "channels.json", "{not json\nxyz");
    ASSERT_EQ(check(), "(no failure)");
    const auto again = requestsSince(2, 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].status, 200);
    EXPECT_EQ(again[1].status, 200);
}

std::string signedIndex(const std::string& version) {
    return signWithTestKey(nlohmann::json{{"live", version}}.dump());
}

std::string signedManifest(const std::string& version, const std::string& expires = {}) {
    nlohmann::json body = {
        {"product", "server"},
        {"version", version},
        {"launcher", {{"path", "TellurServer.exe"}, {"size", 20u}, {"sha256", kDigest}}},
        {"files", nlohmann::json::array()}};
    if (!expires.empty())
        body["expires"] = expires;
    return signWithTestKey(body.dump());
}

class ScriptedKeptDocuments : public TempDirTest {
  protected:
    ScriptedKeptDocuments() {
        options_.root = dir();
        options_.server = native(server_.url());
        options_.channel = "live";
    }

    std::string check() {
        ReleaseClient client{options_, openHttpSession()};
        return messageOf([&] { checkForUpdate(client); });
    }

    ScriptedHttpServer server_;
    LaunchOptions options_;
};

// Without ETag and Last-Modified nothing can be asked conditionally: every check fetches
// both documents whole, and nothing is kept.
TEST_F(ScriptedKeptDocuments, AServerWithoutValidatorsIsAskedForWholeDocuments) {
    server_.route("/channels.json", Response::ok(signedIndex("0.1.4")));
    server_.route("/live/server.json", Response::ok(signedManifest("0.1.4")));
    ASSERT_EQ(check(), "(no failure)");
    ASSERT_EQ(check(), "(no failure)");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_FALSE(request.header("If-None-Match"));
        EXPECT_FALSE(request.header("If-Modified-Since"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "documents" / "live" / "server.json"));
}

// A document whose Last-Modified is the second of the answer may change again within that
// second and keep its date and nginx's ETag: its validators are not kept. One a second older
// is kept.
TEST_F(ScriptedKeptDocuments, ValidatorsOfADocumentChangedThatSecondAreNotKept) {
    const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
    server_.route("/channels.json", Response::ok(signedIndex("0.1.4"))
                                        .with("Date", date)
                                        .with("ETag", "\"a\"")
                                        .with("Last-Modified", date));
    server_.route("/live/server.json", Response::ok(signedManifest("0.1.4"))
                                           .with("Date", date)
                                           .with("ETag", "\"b\"")
                                           .with("Last-Modified", "Tue, 15 Nov 1994 08:12:30 GMT"));
    ASSERT_EQ(check(), "(no failure)");
    EXPECT_FALSE(readKeptDocument(dir(), "channels.json"));
    const auto kept = readKeptDocument(dir(), "live/server.json");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag, "\"b\"");
    EXPECT_EQ(kept->lastModified, "Tue, 15 Nov 1994 08:12:30 GMT");
    EXPECT_EQ(kept->bytes, signedManifest("0.1.4"));
}

// A kept index that names another build than the manifest says is asked for whole at once,
// before the channel is taken to be in the middle of publishing (no pause).
TEST_F(ScriptedKeptDocuments, AKeptIndexBehindTheManifestIsAskedForWhole) {
    keepDocument(dir(), "channels.json",
                 {server_.url() + "channels.json", "\"i1\"", "", signedIndex("0.1.4")});
    server_.routeSequence("/channels.json",
                          {Response::answer(304), Response::ok(signedIndex("0.1.5"))});
    server_.route("/live/server.json", Response::ok(signedManifest("0.1.5")));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(check(), "(no failure)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("If-None-Match"), "\"i1\"");
    EXPECT_EQ(requests[2].target, "/channels.json");
    EXPECT_FALSE(requests[2].header("If-None-Match"));
}

// A 304 for an expired kept manifest does not make it current: it is refused as a fresh
// copy would be, after one more request for the whole document.
TEST_F(ScriptedKeptDocuments, AnExpiredKeptManifestIsStillRefused) {
    const std::string url = server_.url();
    keepDocument(dir(), "channels.json",
                 {url + "channels.json", "\"i1\"", "", signedIndex("0.1.4")});
    keepDocument(dir(), "live/server.json",
                 {url + "live/server.json", "\"m1\"", "Mon, 01 Jan 2024 00:00:00 GMT",
                  signedManifest("0.1.4", "2024-01-02T00:00:00Z")});
    server_.route("/channels.json", Response::answer(304));
    server_.routeSequence(
        "/live/server.json",
        {Response::answer(304), Response::ok(signedManifest("0.1.4", "2024-01-02T00:00:00Z"))});

    EXPECT_EQ(check(), "Live manifest expired at 2024-01-02T00:00:00Z.");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("If-None-Match"), "\"i1\"");
    EXPECT_FALSE(requests[0].header("If-Modified-Since"));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"m1\"");
    EXPECT_EQ(requests[1].header("If-Modified-Since"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_FALSE(requests[2].header("If-None-Match"));
    EXPECT_FALSE(requests[2].header("If-Modified-Since"));
}

// Validators of a copy kept from another server say nothing about this one, and a 304
// that answers no question is no answer.
TEST_F(ScriptedKeptDocuments, OnlyCopiesFromTheSameServerAreAskedAbout) {
    keepDocument(dir(), "channels.json",
                 {"https://elsewhere.example/channels.json", "\"i1\"", "", signedIndex("0.1.4")});
    server_.route("/channels.json", Response::answer(304));
    EXPECT_EQ(check(), "Download HTTP status 304: " + server_.url() + "channels.json");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("If-None-Match"));
}

}  // namespace
}  // namespace tl::installer::testing
