#include "engine/download_file.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/http_session.h"
#include "platform/http.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrevious = "bytes from before";

Response busy(int status = 503) {
    return Response::answer(status).with("Retry-After", "0");
}

class DownloadFileTest : public TempDirTest {
  protected:
    NativeString url(const std::string& target) const { return native(server.url() + target); }
    // A failure's fixed text with the URL of `target` as its detail.
    std::string at(const std::string& fixed, const std::string& target) const {
        return withDetail(fixed, server.url() + target);
    }
    std::filesystem::path destination() const { return dir() / "download.partial"; }

    ScriptedHttpServer server;
    HttpSession session = openHttpSession();
};

// What downloadFile threw, in a form one table can compare.
struct Outcome {
    std::string error;        // empty: no exception
    int deniedStatus = 0;     // HttpAccessDenied::status
    bool outOfRange = false;  // std::out_of_range
};

Outcome runDownload(HttpSession& session, const NativeString& url,
                    const std::filesystem::path& destination) {
    try {
        downloadFile(session, url, destination);
        return {};
    } catch (const HttpAccessDenied& denied) {
        return {denied.what(), denied.status};
    } catch (const std::out_of_range& error) {
        return {error.what(), 0, true};
    } catch (const std::exception& error) {
        return {error.what()};
    }
}

TEST_F(DownloadFileTest, AStatusItDoesNotTakeCarriesItsCode) {
    for (const int status : {404, 410, 500, 302}) {
        ScriptedHttpServer fresh;
        fresh.enqueue(Response::answer(status));
        try {
            downloadFile(session, native(fresh.url() + "live/server.json"), destination());
            ADD_FAILURE() << status << ": the download succeeded";
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status, status);
            EXPECT_EQ(std::string(error.what()), "Download HTTP status " + std::to_string(status) +
                                                     ": " + fresh.url() + "live/server.json");
        }
        EXPECT_FALSE(std::filesystem::exists(destination())) << status;
    }
}

struct Scenario {
    const char* name;
    std::vector<Response> answers;  // for successive requests of the one download
    std::string error;              // empty: the download succeeds
    // The destination afterwards; nothing: exactly as before the call (absent, or untouched).
    std::optional<std::string> onDisk;
    std::size_t requests = 1;
    int deniedStatus = 0;
    bool outOfRange = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class DownloadScenarioTest : public DownloadFileTest,
                             public ::testing::WithParamInterface<Scenario> {};

TEST_P(DownloadScenarioTest, EndsWithTheExpectedFileOrError) {
    const Scenario& scenario = GetParam();
    for (const bool existedBefore : {false, true}) {
        SCOPED_TRACE(existedBefore ? "destination existed" : "no destination");
        ScriptedHttpServer fresh;
        for (const auto& answer : scenario.answers)
            fresh.enqueue(answer);
        std::filesystem::remove(destination());
        if (existedBefore)
            writeFile(destination(), kPrevious);

        const Outcome outcome =
            runDownload(session, native(fresh.url() + "blobs/abc"), destination());
        // Every failure names the URL after its fixed text.
        EXPECT_EQ(outcome.error, scenario.error.empty()
                                     ? std::string()
                                     : withDetail(scenario.error, fresh.url() + "blobs/abc"));
        EXPECT_EQ(outcome.deniedStatus, scenario.deniedStatus);
        EXPECT_EQ(outcome.outOfRange, scenario.outOfRange);
        if (scenario.onDisk) {
            ASSERT_TRUE(std::filesystem::exists(destination()));
            EXPECT_EQ(readFile(destination()), *scenario.onDisk);
        } else if (existedBefore) {
            EXPECT_EQ(readFile(destination()), kPrevious);
        } else {
            EXPECT_FALSE(std::filesystem::exists(destination()));
        }
        EXPECT_EQ(fresh.requests().size(), scenario.requests);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadScenarioTest,
    ::testing::Values(
        Scenario{"Ok", {Response::ok("hello")}, "", "hello"},
        Scenario{"OkWithoutLength", {Response::ok("hello").withoutLength()}, "", "hello"},
        Scenario{"OkEmpty", {Response::ok("")}, "", ""},
        Scenario{"OkEmptyWithoutLength", {Response::ok("").withoutLength()}, "", ""},
        Scenario{"OkChunked",
                 {Response::ok("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
                      .with("Transfer-Encoding", "chunked")
                      .withoutLength()},
                 "",
                 "hello world"},
        Scenario{"OneByteShort",
                 {Response::ok("123456789").with("Content-Length", "10")},
                 "Incomplete download",
                 "123456789"},
        Scenario{"OneByteOver",
                 {Response::ok("12345678901").with("Content-Length", "10")},
                 "Oversized download",
                 ""},
        Scenario{"RedirectLeavingTheLoopbackAddress",
                 {Response::answer(302).with("Location", "http://localhost/blobs/elsewhere")},
                 "Download HTTP status 302 (Location refused: http://localhost/blobs/elsewhere)"},
        Scenario{"RedirectWithoutLocation", {Response::answer(301)}, "Download HTTP status 301"},
        Scenario{"PartialContent",
                 {Response::answer(206, "hel").with("Content-Range", "bytes 0-2/5")},
                 "Download HTTP status 206"},
        Scenario{"NotFound",
                 {Response::answer(404, "<html>not here</html>")},
                 "Download HTTP status 404"},
        Scenario{"ServerError", {Response::answer(500)}, "Download HTTP status 500"},
        Scenario{"Unauthorized",
                 {Response::answer(401)},
                 "Access denied by the Tellur server.",
                 {},
                 1,
                 401},
        Scenario{"Forbidden",
                 {Response::answer(403, "no")},
                 "Access denied by the Tellur server.",
                 {},
                 1,
                 403},
        Scenario{"BusyTwiceThenOk", {busy(), busy(), Response::ok("finally")}, "", "finally", 3},
        Scenario{
            "BusyWithBodyThenOk",
            {Response::answer(503, "busy page").with("Retry-After", "0"), Response::ok("finally")},
            "",
            "finally",
            2},
        Scenario{"TooManyRequestsThenOk", {busy(429), Response::ok("finally")}, "", "finally", 2},
        Scenario{
            "NineBusyAnswers", std::vector<Response>(9, busy()), "Download HTTP status 503", {}, 9},
        Scenario{"NineTooManyRequests",
                 std::vector<Response>(9, busy(429)),
                 "Download HTTP status 429",
                 {},
                 9},
        Scenario{"LengthNotANumber",
                 {Response::ok("hello").with("Content-Length", "five")},
                 "Invalid HTTP length"},
        Scenario{"LengthNegative",
                 {Response::ok("hello").with("Content-Length", "-5")},
                 "Invalid HTTP length"},
        Scenario{"LengthWithSign",
                 {Response::ok("hello").with("Content-Length", "+5")},
                 "Invalid HTTP length"},
        Scenario{"LengthWithTrailingText",
                 {Response::ok("hello").with("Content-Length", "5x")},
                 "Invalid HTTP length"},
        Scenario{"LengthOfANotFound",
                 {Response::answer(404, "x").with("Content-Length", "one")},
                 "Invalid HTTP length"},
        Scenario{"LengthBeyond64Bits",
                 {Response::ok("hello").with("Content-Length", "18446744073709551616")},
                 "stoull argument out of range",
                 {},
                 1,
                 0,
                 true},
        Scenario{"LengthAtMost64Bits",
                 {Response::ok("hello").with("Content-Length", "18446744073709551615")},
                 "Incomplete download",
                 "hello"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(BusyRetryWait, FollowsTheBackoffOrAShortRetryAfterUpToAMinute) {
    struct Case {
        unsigned retries;
        const char* retryAfter;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {0, "", 1s},
        {1, "", 2s},
        {2, "", 4s},
        {3, "", 8s},
        {4, "", 16s},
        {5, "", 32s},
        {6, "", 32s},
        {7, "", 32s},
        {0, "5", 5s},
        {3, "0", 0s},
        {0, "120", 60s},
        {0, "999", 60s},
        {0, "060", 60s},
        {2, "59", 59s},
        {0, "1000", 1s},  // four digits: the backoff
        {2, "Wed, 21 Oct 2026 07:28:00 GMT", 4s},
        {1, "-1", 2s},
        {1, "1.5", 2s},
        {1, " 5", 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.retries) + " retries, Retry-After '" + c.retryAfter + "'");
        EXPECT_EQ(busyRetryWait(c.retries, c.retryAfter), c.expected);
    }
}

TEST_F(DownloadFileTest, WaitsWhatRetryAfterAsks) {
    server.enqueue(Response::answer(503).with("Retry-After", "1"));
    server.enqueue(Response::ok("done"));
    const auto started = std::chrono::steady_clock::now();
    downloadFile(session, url("x"), destination());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(readFile(destination()), "done");
}

TEST_F(DownloadFileTest, SendsOnePlainGetWithTheOneHeader) {
    server.enqueue(Response::ok("x"));
    downloadFile(session,
                 native("http://user:secret@127.0.0.1:" + std::to_string(server.port()) +
                        "/blobs/ab?v=1#part"),
                 destination());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/blobs/ab?v=1");
    EXPECT_EQ(request.version, "HTTP/1.1");
    // Beside the one header of the launcher, the transport's own: Host, User-Agent and, from
    // WinHTTP, a Connection header that asks to keep the connection. Order is the transport's.
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        if (name == "Connection") {
            EXPECT_EQ(value, "Keep-Alive");
            continue;
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Host", "User-Agent"}));
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("User-Agent"), "Tellur Installer");
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
}

// The launcher asks for the stored bytes; a body transformed on the way is refused for what it
// is, not judged as the wrong bytes later. An encoding named "identity" is the stored bytes.
TEST_F(DownloadFileTest, RefusesABodyWithATransferEncodingNamingIt) {
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    for (const std::string encoding : {"gzip", "br", "x-gzip, identity"}) {
        SCOPED_TRACE(encoding);
        server.enqueue(Response::ok(gzipped).with("Content-Encoding", encoding));
        EXPECT_EQ(messageOf([&] { downloadFile(session, url("x"), destination()); }),
                  "Download refused: Content-Encoding " + encoding);
        EXPECT_FALSE(std::filesystem::exists(destination()));
    }
    server.enqueue(Response::ok("plain").with("Content-Encoding", "Identity"));
    downloadFile(session, url("x"), destination());
    EXPECT_EQ(readFile(destination()), "plain");
}

TEST_F(DownloadFileTest, AcceptsPlainHttpOnlyToTheLoopbackAddressItself) {
    server.route("/x", Response::ok("loopback"));
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string error;       // empty: accepted
        std::string shown = {};  // the URL in the message, when not the URL itself
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/x", ""},
        {"HTTP://127.0.0.1:" + port + "/x", ""},
        {"http://localhost:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://LOCALHOST:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://127.0.0.2:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://127.1:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://2130706433:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://[::1]:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        {"http://127.0.0.1.:" + port + "/x", "Download requires HTTPS or loopback HTTP"},
        // The user info never reaches a message.
        {"http://127.0.0.1:" + port + "@localhost:" + port + "/x",
         "Download requires HTTPS or loopback HTTP", "http://localhost:" + port + "/x"},
        {"http://user:secret@127.0.0.2:" + port + "/x#part",
         "Download requires HTTPS or loopback HTTP", "http://127.0.0.2:" + port + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = server.requests().size();
        std::filesystem::remove(destination());
        EXPECT_EQ(
            runDownload(session, native(c.url), destination()).error,
            c.error.empty() ? c.error : withDetail(c.error, c.shown.empty() ? c.url : c.shown));
        EXPECT_EQ(server.requests().size(), before + (c.error.empty() ? 1 : 0));
        EXPECT_EQ(std::filesystem::exists(destination()), c.error.empty());
    }
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST_F(DownloadFileTest, RefusesUrlsItCannotSplitAsParseUrl) {
    const std::string port = std::to_string(server.port());
    for (const std::string& bad : std::vector<std::string>{
             "ftp://127.0.0.1:" + port + "/x", "file:///etc/passwd", "127.0.0.1/x",
             "http://127.0.0.1:99999/x", "https://exa mple.com/"}) {
        SCOPED_TRACE(bad);
        try {
            downloadFile(session, native(bad), destination());
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& error) {
            EXPECT_EQ(&error.code().category(), &httpErrorCategory());
            EXPECT_EQ(std::string(error.what()).rfind("Parse URL: ", 0), 0u) << error.what();
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connectionsAccepted(), 0u);
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloadFileTest, ReportsAConnectionThatCannotBeMade) {
    std::uint16_t closedPort;
    {
        ScriptedHttpServer gone;
        closedPort = gone.port();
    }
    try {
        downloadFile(session, native("http://127.0.0.1:" + std::to_string(closedPort) + "/x"),
                     destination());
        ADD_FAILURE() << "downloaded from a closed port";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Connect: ", 0), 0u) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(DownloadFileTest, ReusesOneConnectionForSuccessiveDownloads) {
    server.route("/a", Response::ok("first"));
    server.route("/b", Response::ok("second"));
    downloadFile(session, url("a"), dir() / "a");
    downloadFile(session, url("b"), dir() / "b");
    downloadFile(session, url("a"), dir() / "c");
    EXPECT_EQ(readFile(dir() / "b"), "second");
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// A kept-alive connection that the server gives up between two downloads.
struct StaleCase {
    const char* name;
    std::vector<Response>
        answers;        // the first answers the download that leaves the connection open
    std::string error;  // of the second download; empty: it succeeds
    std::vector<std::size_t> connections;  // the connection of each request the server received
};

void PrintTo(const StaleCase& c, std::ostream* out) {
    *out << c.name;
}

class StaleConnectionTest : public DownloadFileTest,
                            public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleConnectionTest, ReconnectsOnceAndNeverTwice) {
    const StaleCase& c = GetParam();
    for (const auto& answer : c.answers)
        server.enqueue(answer);
    downloadFile(session, url("first"), dir() / "first");

    std::string error;
    try {
        downloadFile(session, url("second"), destination());
    } catch (const std::system_error& failure) {
        error = failure.what();
        EXPECT_EQ(&failure.code().category(), &httpErrorCategory());
    }
    EXPECT_EQ(error.substr(0, error.find(':')), c.error);
    if (c.error.empty()) {
        EXPECT_EQ(readFile(destination()), "second");
    }
    std::vector<std::size_t> connections;
    for (const auto& request : server.requests())
        connections.push_back(request.connection);
    EXPECT_EQ(connections, c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    KeptAlive, StaleConnectionTest,
    ::testing::Values(
        // The server closed the idle connection: a new one is made before anything is sent.
        StaleCase{"ClosedWhileIdle",
                  {Response::ok("first").closing(), Response::ok("second")},
                  "",
                  {0, 1}},
        // The request went out on the dead connection: sent again on a new one.
        StaleCase{"DroppedOnce",
                  {Response::ok("first"), Response::drop(), Response::ok("second")},
                  "",
                  {0, 0, 1}},
        StaleCase{"DroppedOnceThenBusy",
                  {Response::ok("first"), Response::drop(), busy(), Response::ok("second")},
                  "",
                  {0, 0, 1, 1}},
        // The one reconnect of the call is spent: the second dead connection is an error.
        StaleCase{"DroppedTwice",
                  {Response::ok("first"), Response::drop(), busy(), Response::drop(),
                   Response::ok("never")},
                  "Receive download response",
                  {0, 0, 1, 1}},
        // The answer on the kept-alive connection breaks off inside its header block.
        StaleCase{"BrokenOffInTheHead",
                  {Response::ok("first"), Response::rawBytes("HTTP/1.1 200 OK\r\nContent-Le"),
                   Response::ok("second")},
                  "",
                  {0, 0, 1}},
        StaleCase{
            "BrokenOffInTheHeadTwice",
            {Response::ok("first"), Response::rawBytes("HTTP/1.1 200 OK\r\nContent-Le"), busy(),
             Response::rawBytes("HTTP/1.1 200 OK\r\nContent-Le"), Response::ok("never")},
            "Receive download response",
            {0, 0, 1, 1}},
        // A new connection that fails is never retried.
        StaleCase{"DroppedOnANewConnection",
                  {Response::ok("first").closing(), Response::drop(), Response::ok("never")},
                  "Receive download response",
                  {0, 1}}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32  // WinHTTP sends a request again after a dropped one by rules of its own
// In a pool of transfers that the hosting has served, a new connection that fails before any
// answer gives way, also when it is the one the transport made to send a request again after
// a dead kept-alive connection; with one connection left it is the failure it is.
TEST_F(DownloadFileTest, ANewConnectionFailingInAServedPoolGivesWay) {
    struct Case {
        const char* name;
        std::vector<Response> answers;  // after the answer that leaves a connection kept alive
        std::size_t pool;
        std::string error;                     // empty: gives way
        std::vector<std::size_t> connections;  // the connection of each request received
    };
    const Case cases[] = {
        {"kept-alive one closed while idle", {Response::drop()}, 2, "", {0, 1}},
        {"sent again on a new one", {Response::drop(), Response::drop()}, 2, "", {0, 0, 1}},
        {"one connection left",
         {Response::drop(), Response::drop()},
         1,
         "Receive download response",
         {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer front;
        HttpSession own = openHttpSession();
        front.enqueue(c.connections.size() == 2 ? Response::ok("first").closing()
                                                : Response::ok("first"));
        for (const auto& answer : c.answers)
            front.enqueue(answer);
        front.enqueue(Response::ok("never"));
        downloadFile(own, native(front.url() + "first"), dir() / "first");

        TransferCrowd crowd;
        crowd.pool = c.pool;
        crowd.served = true;
        DownloadWriting writing;
        writing.crowd = &crowd;
        std::string error = "(no failure)";
        try {
            downloadFile(own, native(front.url() + "second"), destination(), writing);
        } catch (const ConnectionLimited&) {
            error.clear();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error.substr(0, error.find(':')), c.error);
        std::vector<std::size_t> connections;
        for (const auto& request : front.requests())
            connections.push_back(request.connection);
        EXPECT_EQ(connections, c.connections);
    }
}
#endif

TEST_F(DownloadFileTest, KeepsWhatArrivedWhenTheBodyBreaksOff) {
    server.enqueue(Response::ok("12345").with("Content-Length", "10").closing());
    EXPECT_EQ(runDownload(session, url("x"), destination()).error, at("Incomplete download", "x"));
    EXPECT_EQ(readFile(destination()), "12345");
}

TEST_F(DownloadFileTest, FailsWhenTheDestinationCannotBeOpened) {
    server.enqueue(Response::ok("x"));
    const auto missing = dir() / "missing-folder" / "file";
    EXPECT_EQ(runDownload(session, url("x"), missing).error,
              withDetail("Cannot open partial download", toNarrow(missing.native())));
    server.enqueue(Response::answer(404));
    EXPECT_EQ(runDownload(session, url("x"), missing).error, at("Download HTTP status 404", "x"));
}

// A full disk: the failure of a small body shows when the file is closed, that of a large one
// at a later block; both are the write failure they are.
TEST_F(DownloadFileTest, AWriteFailureFoundLateIsStillAWriteFailure) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        server.enqueue(Response::ok(std::string(size, 'x')));
        EXPECT_EQ(runDownload(session, url("x"), "/dev/full").error,
                  "Write failed for partial download: /dev/full");
    }
}

// The digest is that of the bytes written, so the file is never read back; bodies on either
// side of a block and one that breaks off.
TEST_F(DownloadFileTest, ReportsTheSizeAndDigestOfWhatItWrote) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{70'000}, std::size_t{2'000'001}}) {
        SCOPED_TRACE(size);
        std::string body;
        for (std::size_t i = 0; i < size; ++i)
            body.push_back(static_cast<char>(i * 7 % 251));
        server.enqueue(Response::ok(body));
        const DownloadedFile written =
            downloadFile(session, url("x"), destination(), {.hash = true, .writeBackEarly = true});
        EXPECT_EQ(written.size, size);
        EXPECT_EQ(written.sha256, sha256Of(body));
        EXPECT_TRUE(readFile(destination()) == body);
    }
    // A body cut short is continued, and the digest is of the whole file.
    server.enqueue(Response::ok("12345").with("Content-Length", "10").closing());
    server.enqueue(Response::answer(206, "67890").with("Content-Range", "bytes 5-9/10"));
    const DownloadedFile continued = downloadFile(session, url("x"), destination(), {.hash = true});
    EXPECT_EQ(continued.size, 10u);
    EXPECT_EQ(continued.sha256, sha256Of("1234567890"));
    EXPECT_EQ(readFile(destination()), "1234567890");
}

// A large body (known from its most bytes) is decompressed on a thread of its own, a small
// one on the receiving thread: both are tried.
const std::optional<std::uint64_t> kBodyLimits[] = {std::nullopt, std::uint64_t{64} << 20};

// A compressed body is decompressed as it arrives: the file holds the content, the digest
// is the content's, and the size is that of the body received.
TEST_F(DownloadFileTest, UnpacksAZstdBodyWhileItArrives) {
    const std::string large = mixedContent(3'000'000);  // many body and output blocks
    const std::string first = mixedContent(100'000);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {zstdFrame(large), large},
        {zstdFrame(first) + zstdFrame("two"), first + "two"},
        {zstdFrame(""), ""}};
    for (const auto& [body, content] : cases) {
        for (const auto& limit : kBodyLimits) {
            SCOPED_TRACE(content.size());
            SCOPED_TRACE(limit.has_value());
            server.enqueue(Response::ok(body));
            const DownloadedFile made =
                downloadFile(session, url("x.zst"), destination(),
                             {.mostBytes = limit, .unpackedSize = content.size()});
            EXPECT_EQ(made.size, body.size());
            EXPECT_EQ(made.sha256, sha256Of(content));
            EXPECT_TRUE(readFile(destination()) == content);
        }
    }
}

TEST_F(DownloadFileTest, RefusesACompressedBodyThatIsNotWhatItShouldUnpackTo) {
    const std::string content = mixedContent(3'000'000);
    const std::string frame = zstdFrame(content);
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t unpackedSize;
        std::string error;
    };
    const Case cases[] = {
        {"corrupt", "not a zstd frame", content.size(),
         "Corrupt compressed download: Unknown frame descriptor"},
        {"more than declared", frame, content.size() - 1, "Compressed download is too large"},
        {"frame cut short", frame.substr(0, frame.size() - 100), content.size(),
         "Compressed download is incomplete"},
        {"less than declared", frame, content.size() + 1, "Compressed download is incomplete"},
    };
    for (const Case& test : cases) {
        for (const auto& limit : kBodyLimits) {
            SCOPED_TRACE(test.name);
            SCOPED_TRACE(limit.has_value());
            server.enqueue(Response::ok(test.body));
            const std::string error = messageOf([&] {
                downloadFile(session, url("x.zst"), destination(),
                             {.mostBytes = limit, .unpackedSize = test.unpackedSize});
            });
            EXPECT_EQ(error, test.error);
            EXPECT_LE(std::filesystem::file_size(destination()), test.unpackedSize)
                << "nothing beyond the declared size reaches the disk";
        }
    }
}

// Another thread gives the download up while it waits for a busy server.
TEST_F(DownloadFileTest, ACancelledDownloadStopsAtItsNextWait) {
    server.route("/x", Response::answer(503).with("Retry-After", "30"));
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        while (server.requests().empty())
            std::this_thread::sleep_for(10ms);
        cancel = true;
    });
    EXPECT_THROW(downloadFile(session, url("x"), destination(), {.cancel = &cancel}),
                 DownloadCancelled);
    canceller.join();
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tl::installer::testing
