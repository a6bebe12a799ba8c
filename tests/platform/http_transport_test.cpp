#include "platform/http.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_http_server.h"

namespace tl::installer::testing {
namespace {

// Records what the transport hands on; declines the body of any status but 200.
class RecordingSink : public HttpResponseSink {
  public:
    bool onHead(const HttpResponseHead& received) override {
        heads.push_back(received);
        return received.status == "200";
    }
    void onBody(std::string_view block, std::uint64_t) override {
        largestBlock = std::max(largestBlock, block.size());
        body += block;
        if (failOnBody)
            throw std::runtime_error("sink refused");
    }

    std::vector<HttpResponseHead> heads;
    std::string body;
    std::size_t largestBlock = 0;
    bool failOnBody = false;
};

class Transport : public ::testing::Test {
  protected:
    HttpExchange get(const std::string& target, RecordingSink& sink, bool fresh = false) {
        return transport.get(
            {.url = splitHttpUrl(server.url() + target),
             .resend = HttpRequest::Resend::refused,
             .connection = fresh ? HttpRequest::Connection::fresh : HttpRequest::Connection::reuse},
            sink);
    }

    ScriptedHttpServer server;
    HttpTransport transport;
};

TEST(SplitHttpUrl, TakesSchemeHostPortAndTarget) {
    struct Case {
        std::string url;
        bool secure;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    const Case cases[] = {
        {"https://releases.example.com/live/server.json", true, "releases.example.com", 443,
         "/live/server.json"},
        {"http://127.0.0.1:8080/channels.json", false, "127.0.0.1", 8080, "/channels.json"},
        {"HTTP://127.0.0.1/", false, "127.0.0.1", 80, "/"},
        {"https://example.com:8443/blobs/ab?v=1#part", true, "example.com", 8443, "/blobs/ab?v=1"},
        {"https://user:secret@example.com/x", true, "example.com", 443, "/x"},
        {"http://localhost:81/x", false, "localhost", 81, "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const HttpUrl split = splitHttpUrl(c.url);
        EXPECT_EQ(split.secure, c.secure);
        EXPECT_EQ(split.host, c.host);
        EXPECT_EQ(split.port, c.port);
        EXPECT_EQ(split.target, c.target);
    }
}

TEST(SplitHttpUrl, TheRequestUrlCarriesNoCredentials) {
    for (const std::string url : {"https://user:secret@example.com/x?y=1",
                                  "https://user@example.com:8443/x", "http://a:b@127.0.0.1:81/x"}) {
        SCOPED_TRACE(url);
        const std::string request = splitHttpUrl(url).requestUrl;
        EXPECT_EQ(request.find('@'), std::string::npos) << request;
        EXPECT_EQ(request.find("secret"), std::string::npos) << request;
        EXPECT_NE(request.find("/x"), std::string::npos) << request;
    }
}

TEST(SplitHttpUrl, RefusesWhatIsNoHttpUrlAsParseUrl) {
    for (const std::string bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x",
                                  "http://127.0.0.1:99999/x", "https://exa mple.com/", ""}) {
        SCOPED_TRACE(bad);
        try {
            splitHttpUrl(bad);
            ADD_FAILURE() << "split";
        } catch (const std::system_error& error) {
            EXPECT_EQ(&error.code().category(), &httpErrorCategory());
            EXPECT_EQ(std::string(error.what()).rfind("Parse URL: ", 0), 0u) << error.what();
        }
    }
}

TEST_F(Transport, HandsOnTheHeadAndTheBodyInBlocksOfAtMost64KiB) {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + i / 256);
    server.route("/blobs/big", Response::ok(body).with("Retry-After", "  7 "));
    RecordingSink sink;
    const HttpExchange exchange = get("blobs/big", sink);
    EXPECT_EQ(exchange.ending, HttpExchange::Ending::complete);
    EXPECT_TRUE(exchange.headArrived);
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].status, "200");
    EXPECT_EQ(sink.heads[0].contentLength, "300000");
    EXPECT_EQ(sink.heads[0].retryAfter, "7");
    EXPECT_TRUE(sink.body == body) << "body differs";
    EXPECT_LE(sink.largestBlock, 65536u);
}

TEST_F(Transport, AbsentHeadersReadAsEmptyText) {
    server.route("/x", Response::answer(404, "gone").withoutLength());
    RecordingSink sink;
    const HttpExchange exchange = get("x", sink);
    EXPECT_EQ(exchange.ending, HttpExchange::Ending::bodyDeclined);
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].status, "404");
    EXPECT_EQ(sink.heads[0].contentLength, "");
    EXPECT_EQ(sink.heads[0].retryAfter, "");
    EXPECT_EQ(sink.body, "");
}

TEST_F(Transport, KeepsOneConnectionPerServerUntilAskedForAFreshOne) {
    server.route("/a", Response::ok("first"));
    RecordingSink first, second, third;
    EXPECT_FALSE(get("a", first).reusedConnection);
    EXPECT_TRUE(get("a", second).reusedConnection);
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    // Whether a fresh connection also means a fresh socket is the system's affair (WinHTTP
    // keeps its own pool of sockets beneath the connections).
    EXPECT_FALSE(get("a", third, true).reusedConnection);
    EXPECT_EQ(third.body, "first");
}

TEST_F(Transport, ADeadKeptAliveConnectionFailsTheExchangeWhenNoResendIsAllowed) {
    server.enqueue(Response::ok("first"));
    server.enqueue(Response::drop());
    RecordingSink first, second;
    get("a", first);
    const HttpExchange exchange = get("b", second);
    EXPECT_EQ(exchange.ending, HttpExchange::Ending::failed);
    EXPECT_TRUE(exchange.reusedConnection);
    EXPECT_FALSE(exchange.headArrived);
    EXPECT_FALSE(exchange.couldNotConnect);
    EXPECT_FALSE(exchange.resent);
    EXPECT_EQ(&exchange.error.category(), &httpErrorCategory());
    EXPECT_NE(exchange.error.value(), 0);
    EXPECT_TRUE(second.heads.empty());
}

TEST_F(Transport, AClosedPortIsAConnectionThatCouldNotBeMade) {
    std::uint16_t closedPort;
    {
        ScriptedHttpServer gone;
        closedPort = gone.port();
    }
    RecordingSink sink;
    const HttpExchange exchange = transport.get(
        {.url = splitHttpUrl("http://127.0.0.1:" + std::to_string(closedPort) + "/x")}, sink);
    EXPECT_EQ(exchange.ending, HttpExchange::Ending::failed);
    EXPECT_TRUE(exchange.couldNotConnect);
    EXPECT_FALSE(exchange.headArrived);
    EXPECT_EQ(&exchange.error.category(), &httpErrorCategory());
    EXPECT_TRUE(sink.heads.empty());
}

TEST_F(Transport, SendsRangeAndValidatorsAndHandsOnTheHeadersThatJudgeThem) {
    server.route("/x", Response::answer(206, "345")
                           .with("ETag", "\"v1\"")
                           .with("Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT")
                           .with("Content-Range", "bytes 3-5/6")
                           .with("Content-Encoding", "identity")
                           .with("Location", "https://example.com/y"));
    RecordingSink sink;
    transport.get({.url = splitHttpUrl(server.url() + "x"),
                   .rangeFrom = 3,
                   .ifRange = "\"v1\"",
                   .ifNoneMatch = "\"v0\"",
                   .ifModifiedSince = "Sun, 20 Dec 2026 10:00:00 GMT"},
                  sink);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=3-");
    EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
    EXPECT_EQ(requests[0].header("If-None-Match"), "\"v0\"");
    EXPECT_EQ(requests[0].header("If-Modified-Since"), "Sun, 20 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    ASSERT_EQ(sink.heads.size(), 1u);
    const HttpResponseHead& head = sink.heads[0];
    EXPECT_EQ(head.status, "206");
    EXPECT_EQ(head.etag, "\"v1\"");
    EXPECT_EQ(head.lastModified, "Mon, 21 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(head.contentRange, "bytes 3-5/6");
    EXPECT_EQ(head.contentEncoding, "identity");
    EXPECT_EQ(head.location, "https://example.com/y");
}

TEST_F(Transport, SendsNoRangeOrValidatorUnlessAskedAndNoneWithALineBreak) {
    server.route("/x", Response::ok("1"));
    RecordingSink sink;
    get("x", sink);
    transport.get({.url = splitHttpUrl(server.url() + "x"), .ifNoneMatch = "\"a\"\r\nX-Evil: 1"},
                  sink);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_FALSE(request.header("Range"));
        EXPECT_FALSE(request.header("If-Range"));
        EXPECT_FALSE(request.header("If-None-Match"));
        EXPECT_FALSE(request.header("X-Evil"));
    }
}

TEST_F(Transport, ABodyCutShortByACloseEndsTheResponse) {
    server.route("/x", Response::ok("12345").with("Content-Length", "10").closing());
    RecordingSink sink;
    const HttpExchange exchange = get("x", sink);
    EXPECT_EQ(exchange.ending, HttpExchange::Ending::complete);
    EXPECT_EQ(sink.body, "12345");
}

TEST_F(Transport, AFailingSinkStopsTheExchangeWithItsException) {
    server.route("/x", Response::ok("body"));
    RecordingSink sink;
    sink.failOnBody = true;
    EXPECT_THROW(get("x", sink), std::runtime_error);
    // The transport is still usable afterwards.
    RecordingSink next;
    EXPECT_EQ(get("x", next).ending, HttpExchange::Ending::complete);
    EXPECT_EQ(next.body, "body");
}

}  // namespace
}  // namespace tl::installer::testing
