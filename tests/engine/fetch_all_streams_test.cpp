#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download_file.h"
#include "engine/fetch_all.h"
#include "engine/release_client.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/manifest_entry.h"
#include "support/nginx_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

// One request in nginx's log: which connection carried it, and when it ran.
struct Logged {
    std::string connection;
    double end = 0;       // seconds
    double duration = 0;  // seconds
    std::string protocol;
    std::string uri;
    int status = 0;
};

std::vector<Logged> logged(const NginxServer& nginx) {
    std::vector<Logged> requests;
    std::istringstream log(readFile(nginx.runFolder() / "access.log"));
    for (std::string line; std::getline(log, line);) {
        Logged request;
        std::istringstream(line) >> request.connection >> request.end >> request.duration >>
            request.protocol >> request.uri >> request.status;
        requests.push_back(request);
    }
    return requests;
}

// A build served by a real nginx over TLS and HTTP/2, fetched by a client whose session has
// already fetched the channel index from it, as an update does before it installs.
class StreamedFetch : public TempDirTest {
  protected:
    // `directives` go into nginx's server block.
    void serve(const std::string& directives = {}) {
        makeAuthority(dir() / "tls", "Streams CA");
        environment_.set("SSL_CERT_FILE", (dir() / "tls" / "ca.pem").string());
        environment_.set("SSL_CERT_DIR", std::nullopt);
        writeFile(store() / "channels.json", "the index");
        nginx_.emplace(store(),
                       NginxTls{dir() / "tls" / "server.pem", dir() / "tls" / "server.key"},
                       "$connection $msec $request_time $server_protocol $uri $status", directives);
        options_.root = dir() / "root";
        options_.server = nginx_->url();
        client_.emplace(options_, openHttpSession());
        downloadFile(client_->session, options_.server + "channels.json", dir() / "index");
    }

    std::filesystem::path store() const { return dir() / "store"; }

    void add(const std::string& path, const std::string& content, bool served = true) {
        files_.push_back(manifestEntry(path, content));
        contents_.push_back(content);
        if (served)
            writeFile(store() / "blobs" / files_.back().sha256, content);
    }

    // The failure, and the paths reported fetched in their order.
    std::string fetch(std::vector<std::string>& reported) {
        return messageOf([&] {
            fetchAll(*client_, files_, dir() / "build", std::nullopt,
                     [&](const ManifestFile& file) { reported.push_back(file.path); });
        });
    }

    // The blob requests in nginx's log, each checked to have gone over HTTP/2; all of them
    // came over the one connection the index came over.
    std::vector<Logged> blobRequests() {
        std::vector<Logged> blobs;
        std::set<std::string> connections;
        for (const Logged& request : logged(*nginx_)) {
            EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
            connections.insert(request.connection);
            if (request.uri.rfind("/blobs/", 0) == 0)
                blobs.push_back(request);
        }
        EXPECT_EQ(connections.size(), 1u);
        return blobs;
    }

    // The most requests that nginx was answering at one time.
    static int mostAtOnce(const std::vector<Logged>& requests) {
        std::vector<std::pair<double, int>> edges;
        for (const Logged& request : requests) {
            edges.emplace_back(request.end - request.duration + 0.002, +1);
            edges.emplace_back(request.end, -1);
        }
        std::sort(edges.begin(), edges.end());
        int running = 0;
        int most = 0;
        for (const auto& [at, change] : edges)
            most = std::max(most, running += change);
        return most;
    }

    ScopedEnvironment environment_;
    std::optional<NginxServer> nginx_;
    LaunchOptions options_;
    std::optional<ReleaseClient> client_;
    std::vector<ManifestFile> files_;
    std::vector<std::string> contents_;
};

// Many small files and a few large ones go out as streams of one connection and arrive byte
// for byte, reported in manifest order.
TEST_F(StreamedFetch, ABuildArrivesWholeOverStreamsOfOneConnection) {
    serve();
    ASSERT_TRUE(client_->session.multiplexes());
    for (int i = 0; i < 300; ++i) {
        const std::string path = "data/d" + std::to_string(i / 50) + "/f" + std::to_string(i);
        if (i % 40 == 5)
            add(path,
                mixedContent(300'000 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
        else
            add(path, mixedContent(static_cast<std::size_t>(i) * 53 % 20'000,
                                   static_cast<std::uint32_t>(i)));
    }
    std::vector<std::string> reported;
    EXPECT_EQ(fetch(reported), "(no failure)");

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        expected.push_back(files_[i].path);
        EXPECT_TRUE(readFile(dir() / "build" / files_[i].path) == contents_[i]) << files_[i].path;
    }
    EXPECT_EQ(reported, expected);

    EXPECT_EQ(blobRequests().size(), files_.size());
}

// Answers that take a while show how many streams run at once: more than there would be
// connections.
TEST_F(StreamedFetch, ManyStreamsRunAtOnce) {
    // nginx sends the first 64 KiB of an answer at once and the rest at 64 KiB/s.
    serve("limit_rate 64k;");
    for (int i = 0; i < 32; ++i)
        add("data/f" + std::to_string(i), mixedContent(90'000 + static_cast<std::size_t>(i)));
    std::vector<std::string> reported;
    EXPECT_EQ(fetch(reported), "(no failure)");
    EXPECT_EQ(reported.size(), files_.size());
    const auto blobs = blobRequests();
    EXPECT_EQ(blobs.size(), files_.size());
    EXPECT_GT(mostAtOnce(blobs), 16);
}

// A server that ends each connection after a few requests cuts every stream in flight at
// once; they go on over a few new connections, not one each.
TEST_F(StreamedFetch, StreamsCutByAServerEndingItsConnectionGoOnOverAFewConnections) {
    serve("keepalive_requests 25;");
    for (int i = 0; i < 400; ++i)
        add("data/f" + std::to_string(i), mixedContent(2000 + static_cast<std::size_t>(i) * 7));
    std::vector<std::string> reported;
    EXPECT_EQ(fetch(reported), "(no failure)");
    EXPECT_EQ(reported.size(), files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i)
        EXPECT_TRUE(readFile(dir() / "build" / files_[i].path) == contents_[i]) << files_[i].path;

    // Connections at once, from each connection's first and last request in the log.
    std::map<std::string, std::pair<double, double>> spans;
    for (const Logged& request : logged(*nginx_)) {
        const double start = request.end - request.duration;
        auto [span, added] = spans.try_emplace(request.connection, start, request.end);
        span->second.first = std::min(span->second.first, start);
        span->second.second = std::max(span->second.second, request.end);
    }
    std::vector<Logged> lifetimes;
    for (const auto& [connection, span] : spans)
        lifetimes.push_back({connection, span.second, span.second - span.first, "", "", 0});
    EXPECT_GT(spans.size(), 400u / 25);
    EXPECT_LE(mostAtOnce(lifetimes), 9);  // the cut one and a few
}

// Among streams, the earliest failure in manifest order still ends the fetch, and every file
// before it is in place.
TEST_F(StreamedFetch, TheEarliestFailureInManifestOrderEndsAStreamedFetch) {
    serve();
    for (int i = 0; i < 200; ++i) {
        const std::string path = "data/f" + std::to_string(i);
        const std::string content = mixedContent(4000 + static_cast<std::size_t>(i));
        if (i == 150) {
            add(path, content, false);  // 404
        } else if (i == 120) {
            add(path, content, false);
            writeFile(store() / "blobs" / files_.back().sha256, content + "?");
        } else {
            add(path, content);
        }
    }
    std::vector<std::string> reported;
    EXPECT_EQ(fetch(reported), "File hash or size mismatch: data/f120");
    ASSERT_EQ(reported.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i)
        EXPECT_TRUE(readFile(dir() / "build" / files_[i].path) == contents_[i]) << files_[i].path;
}

}  // namespace
}  // namespace tl::installer::testing
