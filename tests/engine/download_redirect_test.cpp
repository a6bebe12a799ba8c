#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "support/failure_message.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

class DownloadRedirect : public TempDirTest {
  protected:
    std::filesystem::path destination() const { return dir() / "d.partial"; }

    ScriptedHttpServer server;
    ScriptedHttpServer other;  // another port of the loopback address
    HttpSession session = openHttpSession();
};

Response redirect(int status, const std::string& location) {
    return Response::answer(status).with("Location", location);
}

// Every redirect status is followed, by an absolute, a host-relative and a path-relative
// Location, also to another port of the loopback address.
TEST_F(DownloadRedirect, FollowsUpToFiveRedirectsWithinTheLoopbackAddress) {
    server.route("/a/start", redirect(301, "/a/b/second"));
    server.route("/a/b/second", redirect(302, "third?x=1"));
    server.route("/a/b/third?x=1", redirect(303, other.url() + "fourth"));
    other.route("/fourth", redirect(307, server.url() + "fifth"));
    server.route("/fifth", redirect(308, "/blobs/last"));
    server.route("/blobs/last", Response::ok("moved here"));
    downloadFile(session, native(server.url() + "a/start"), destination());
    EXPECT_EQ(readFile(destination()), "moved here");
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(other.requests().size(), 1u);
}

// A sixth redirect, a redirect away from the loopback address and a Location that is no
// URL fail with the status and the Location; its credentials are never shown.
TEST_F(DownloadRedirect, RefusesMoreThanFiveAndAnyLeavingTheLoopbackAddress) {
    for (int i = 0; i < 6; ++i)
        server.route("/r" + std::to_string(i), redirect(302, "/r" + std::to_string(i + 1)));
    EXPECT_EQ(messageOf([&] { downloadFile(session, native(server.url() + "r0"), destination()); }),
              "Download HTTP status 302 (more than 5 redirects, last Location: " + server.url() +
                  "r6): " + server.url() + "r5");

    struct Case {
        std::string location;
        std::string shown;
    };
    const Case cases[] = {
        {"http://localhost:1/x", "http://localhost:1/x"},
        {"http://127.0.0.2/x", "http://127.0.0.2/x"},
        {"https://user:secret@releases.example.com/x", "https://releases.example.com/x"},
        {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
        {"ftp://user:secret@127.0.0.1/x", "ftp://127.0.0.1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        server.route("/away", redirect(307, c.location));
        const std::string message =
            messageOf([&] { downloadFile(session, native(server.url() + "away"), destination()); });
        EXPECT_EQ(message, "Download HTTP status 307 (Location refused: " + c.shown +
                               "): " + server.url() + "away");
        EXPECT_EQ(message.find("secret"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

}  // namespace
}  // namespace tl::installer::testing
