/*
 * Checks the scripted server over bare sockets, comparing whole answers byte for byte. The tests
 * script the server, send request text made by get(), and read either up to the end of the
 * connection or an exact number of bytes. readToEnd() needs an answer after which the server
 * closes; read() suits connections that stay open.
 */
#include "support/scripted_http_server.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

// A bare client socket, so that the server is checked without the downloader under test.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : socket_(connectToLoopback(port)) {}
    ~RawConnection() { closeSocket(socket_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // ASSERT_TRUE returns from the function it stands in, so a failed send ends send() but not the
    // test that called it.
    void send(std::string_view bytes) { ASSERT_TRUE(sendAll(socket_, bytes)); }

    // Everything until the server closes the connection.
    std::string readToEnd() {
        std::string all;
        char chunk[4096];
        long got;
        while ((got = receiveSome(socket_, chunk, sizeof chunk)) > 0)
            all.append(chunk, static_cast<std::size_t>(got));
        return all;
    }

    // Exactly `size` bytes.
    std::string read(std::size_t size) {
        std::string all;
        char chunk[4096];
        while (all.size() < size) {
            // Asking for no more than is left keeps the bytes of a later response in the socket
            // for the next read().
            const long got = receiveSome(socket_, chunk, std::min(sizeof chunk, size - all.size()));
            // An early end gives back what has come so far, and the caller's comparison then shows
            // the shortfall.
            if (got <= 0)
                break;
            all.append(chunk, static_cast<std::size_t>(got));
        }
        return all;
    }

  private:
    SocketHandle socket_;
};

// The extra text holds whole header lines, each with its own line end; the last line end added
// here is the blank line that closes the head.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

class ScriptedHttpServerTest : public TempDirTest {
  protected:
    // GoogleTest makes a new fixture for each test, so the queue, the routes and the recorded
    // requests start empty.
    ScriptedHttpServer server;
};

TEST_F(ScriptedHttpServerTest, QueueThenRouteThenFolderThenNotFound) {
    writeFile(dir() / "blobs" / "abc", "file bytes");
    server.serveFolder(dir());
    server.route("/channels.json", Response::ok("index"));
    server.enqueue(Response::answer(503).with("Retry-After", "0"));

    struct Case {
        std::string target;
        std::string expected;  // the whole answer, the connection closed after it
    };
    // Order matters: the queued 503 answers the first request for /channels.json although it has a
    // route, and only the second one reaches the route.
    const Case cases[] = {
        {"/channels.json",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n"},
        {"/channels.json", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nindex"},
        {"/blobs/abc", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfile bytes"},
        {"/blobs/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"/../etc/passwd", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawConnection connection(server.port());
        // The close header makes the server end the connection after one answer, so readToEnd()
        // can return.
        connection.send(get(c.target, "Connection: close\r\n"));
        EXPECT_EQ(connection.readToEnd(), c.expected);
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));
    // The name without a slash also tests that requestsFor() puts one in front. Both requests
    // count, whichever source answered them.
    EXPECT_EQ(server.requestsFor("channels.json").size(), 2u);
}

TEST_F(ScriptedHttpServerTest, KeepsAliveRecordsAndPlaysSequences) {
    server.routeSequence("/a", {Response::ok("one"), Response::ok("two")});
    RawConnection connection(server.port());
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
    connection.send(get("/a", "Accept-Encoding: identity\r\n"));
    EXPECT_EQ(connection.read(first.size()), first);
    connection.send(get("/a"));
    EXPECT_EQ(connection.read(second.size()), second);
    connection.send(get("/a"));  // the last answer of a sequence repeats
    EXPECT_EQ(connection.read(second.size()), second);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a");
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
    EXPECT_EQ(requests[1].header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST_F(ScriptedHttpServerTest, EndsTheConnectionWhereTheScriptSays) {
    struct Case {
        const char* name;
        Response response;
        std::string expected;
    };
    // The first two state 10 bytes for bodies of 9 and 11; the client has to get the body
    // unchanged and then the end of the connection.
    Case cases[] = {
        {"length lies short", Response::ok("123456789").with("Content-Length", "10"),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123456789"},
        {"length lies long", Response::ok("12345678901").with("Content-Length", "10"),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345678901"},
        {"no length", Response::ok("body").withoutLength(), "HTTP/1.1 200 OK\r\n\r\nbody"},
        {"close after", Response::ok("x").closing(),
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
        {"dropped", Response::drop(), ""},
        {"raw", Response::rawBytes("HTTP/1.1 200 OK\r\nContent-Le"),
         "HTTP/1.1 200 OK\r\nContent-Le"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(std::move(c.response));
        RawConnection connection(server.port());
        // No close header is sent, so the end of the connection has to come from the scripted
        // response.
        connection.send(get("/any"));
        EXPECT_EQ(connection.readToEnd(), c.expected);
    }
}

}  // namespace
}  // namespace tl::installer::testing
