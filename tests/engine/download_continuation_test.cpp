#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

const std::string kTag = "\"blob-1\"";

std::string bodyOf(std::size_t size) {
    std::string body;
    for (std::size_t i = 0; i < size; ++i)
        body.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
    return body;
}

// The whole body announced, but only `sent` bytes of it before the connection closes.
Response cutWhole(const std::string& body, std::size_t sent) {
    return Response::ok(body.substr(0, sent))
        .with("Content-Length", std::to_string(body.size()))
        .with("ETag", kTag)
        .closing();
}

// The rest from `from`, cut after `sent` bytes (all of it when npos).
Response continuation(const std::string& body, std::size_t from,
                      std::size_t sent = std::string::npos) {
    const std::string rest = body.substr(from);
    return Response::answer(206, rest.substr(0, sent))
        .with("Content-Length", std::to_string(rest.size()))
        .with("Content-Range", "bytes " + std::to_string(from) + "-" +
                                   std::to_string(body.size() - 1) + "/" +
                                   std::to_string(body.size()))
        .with("ETag", kTag)
        .closing();
}

class DownloadContinuation : public TempDirTest {
  protected:
    NativeString url() const { return native(server.url() + "blobs/b"); }
    std::filesystem::path destination() const { return dir() / "b.partial"; }

    ScriptedHttpServer server;
    HttpSession session = openHttpSession();
};

// A body cut three times goes on where it stands each time, with the validator of the first
// answer; the file and its digest are those of the whole body.
TEST_F(DownloadContinuation, ABodyCutSeveralTimesGoesOnWhereItStands) {
    const std::string body = bodyOf(3'000'000);
    server.enqueue(cutWhole(body, 700'000));
    server.enqueue(continuation(body, 700'000, 900'000));
    server.enqueue(continuation(body, 1'600'000, 1));
    server.enqueue(continuation(body, 1'600'001));
    const DownloadedFile done =
        downloadFile(session, url(), destination(), {.hash = true, .mostBytes = body.size()});
    EXPECT_EQ(done.size, body.size());
    EXPECT_EQ(done.sha256, sha256Of(body));
    EXPECT_TRUE(readFile(destination()) == body);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].header("Range"));
    const std::vector<std::string> ranges = {"bytes=700000-", "bytes=1600000-", "bytes=1600001-"};
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("Range"), ranges[i - 1]);
        EXPECT_EQ(requests[i].header("If-Range"), kTag);
        EXPECT_NE(requests[i].connection, requests[i - 1].connection) << "a new connection";
    }
}

// Answers to a range that do not continue the file start it again from zero: a 206 of
// another place or another length, and a 200 (the file changed, or ranges are unknown).
TEST_F(DownloadContinuation, AnAnswerThatDoesNotContinueTheFileStartsItAgain) {
    const std::string body = bodyOf(100'000);
    struct Case {
        const char* name;
        Response answer;
        std::size_t requests;
    };
    const Case cases[] = {
        {"206 from elsewhere", continuation(body, 10'000), 3},
        {"206 of another length",
         Response::answer(206, body.substr(40'000))
             .with("Content-Range", "bytes 40000-99999/200000"),
         3},
        {"200", Response::ok(body).with("ETag", "\"blob-2\""), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer fresh;
        fresh.enqueue(cutWhole(body, 40'000));
        fresh.enqueue(c.answer);
        fresh.enqueue(Response::ok(body));
        const DownloadedFile done =
            downloadFile(session, native(fresh.url() + "b"), destination(), {.hash = true});
        EXPECT_EQ(done.sha256, sha256Of(body));
        EXPECT_TRUE(readFile(destination()) == body);
        const auto requests = fresh.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[1].header("Range"), "bytes=40000-");
        if (c.requests == 3) {
            EXPECT_FALSE(requests[2].header("Range")) << "asked for the whole body again";
        }
    }
}

// A continuation that brings nothing ends the download as a cut always did; a body whose
// bytes nothing would judge, without a validator, is never continued; a weak ETag is no
// validator for a range, the date is.
TEST_F(DownloadContinuation, GoesOnOnlyWhileItIsSafeAndBringsMore) {
    const std::string body = bodyOf(50'000);
    {
        server.enqueue(cutWhole(body, 20'000));
        server.enqueue(continuation(body, 20'000, 0));
        EXPECT_EQ(messageOf([&] { downloadFile(session, url(), destination(), {.hash = true}); }),
                  "Incomplete download: " + server.url() + "blobs/b");
        EXPECT_EQ(server.requests().size(), 2u);
    }
    {
        ScriptedHttpServer fresh;
        fresh.enqueue(Response::ok(body.substr(0, 20'000))
                          .with("Content-Length", std::to_string(body.size()))
                          .closing());
        EXPECT_EQ(
            messageOf([&] { downloadFile(session, native(fresh.url() + "d"), destination()); }),
            "Incomplete download: " + fresh.url() + "d");
        EXPECT_EQ(fresh.requests().size(), 1u);
    }
    {
        ScriptedHttpServer fresh;
        const std::string date = "Mon, 21 Dec 2026 10:00:00 GMT";
        fresh.enqueue(Response::ok(body.substr(0, 20'000))
                          .with("Content-Length", std::to_string(body.size()))
                          .with("ETag", "W/\"weak\"")
                          .with("Last-Modified", date)
                          .closing());
        fresh.enqueue(continuation(body, 20'000));
        downloadFile(session, native(fresh.url() + "d"), destination());
        EXPECT_TRUE(readFile(destination()) == body);
        const auto requests = fresh.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("If-Range"), date);
    }
}

// A compressed body cut short goes on into the same decompression.
TEST_F(DownloadContinuation, ACompressedBodyGoesOnIntoTheSameDecompression) {
    const std::string content = bodyOf(2'000'000);
    const std::string packed = zstdFrame(content);
    server.enqueue(cutWhole(packed, packed.size() / 3));
    server.enqueue(continuation(packed, packed.size() / 3));
    const DownloadedFile done =
        downloadFile(session, url(), destination(),
                     {.mostBytes = packed.size(), .unpackedSize = content.size()});
    EXPECT_EQ(done.size, packed.size());
    EXPECT_EQ(done.sha256, sha256Of(content));
    EXPECT_TRUE(readFile(destination()) == content);
}

}  // namespace
}  // namespace tl::installer::testing
