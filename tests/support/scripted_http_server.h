#pragma once

// An HTTP/1.1 server on 127.0.0.1 for tests, with a port the system picks, that plays the
// answers a test scripts, faults included, and records every request it receives.
//
//     ScriptedHttpServer server;
//     server.route("/channels.json", Response::ok(signedIndex));   // every request for it
//     server.routeSequence("/live/server.json",                    // one answer per request,
//                          {Response::answer(503).with("Retry-After", "0"),
//                           Response::ok(manifest)});               // the last one repeats
//     server.enqueue(Response::drop());      // the very next request, whatever its path
//     server.serveFolder(storeFolder);       // files for paths without a script
//     downloadFile(session, server.url() + "channels.json", ...);  // "http://127.0.0.1:PORT/"
//     server.requests();                     // what arrived, in order
//
// Which answer a request gets, first match wins:
//   1. the front of the queue filled by enqueue();
//   2. the route of its exact target (path and query, starting with "/");
//   3. the file under serveFolder() named by the target's path ("/a/b" -> folder/a/b),
//      200 with the file's bytes, or 404 when there is no such regular file;
//   4. 404 with an empty body.
//
// Connections are kept alive between requests unless a request or response says otherwise. A
// response whose body differs in length from the Content-Length it states, or that states none,
// ends by closing the connection, so the client sees exactly the bytes scripted.
//
// Thread-safe: tests may script and inspect while a client talks to the server. Each
// connection is served on its own thread; the destructor closes everything and joins.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

namespace tl::installer::testing {

struct Response {
    int status = 200;
    std::string reason;  // empty: the usual phrase for the status ("OK", "Not Found" ...)
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, as given
    std::string body;  // exactly the bytes sent after the header block
    // Adds "Content-Length: <body size>" unless `headers` already state a Content-Length.
    bool sendLength = true;
    // Close the connection after this response, without announcing it in a header: to the
    // client the connection looks kept alive until it tries to use it again.
    bool closeAfter = false;
    // Read the request, then close the connection without sending a single byte.
    bool dropWithoutAnswer = false;
    // Sent as it is instead of status line, headers and body, then the connection closes:
    // for answers no server should give (a header block that breaks off, garbage).
    std::optional<std::string> raw;
    std::chrono::milliseconds delay{0};      // before the status line
    std::chrono::milliseconds bodyDelay{0};  // between the header block and the body

    static Response ok(std::string body);
    static Response answer(int status, std::string body = {});
    static Response drop();                                   // dropWithoutAnswer
    static Response rawBytes(std::string bytes);              // raw
    Response&& with(std::string name, std::string value) &&;  // one more header
    Response&& withoutLength() &&;                            // sendLength = false
    Response&& closing() &&;                                  // closeAfter = true
    Response&& delayed(std::chrono::milliseconds wait) &&;    // delay = wait
};

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::size_t connection = 0;  // 0 for the first accepted connection, 1 for the next ...

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

class ScriptedHttpServer {
  public:
    ScriptedHttpServer();  // listening before it returns
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT/"

    void enqueue(Response response);
    void route(const std::string& target, Response response);
    void routeSequence(const std::string& target, std::vector<Response> responses);
    void serveFolder(const std::filesystem::path& folder);
    // While `most` connections are open, a further one gets `beyond` to its first request
    // and is closed: a front that takes only so many connections at once. Such requests are
    // recorded as well.
    void limitConnections(std::size_t most, Response beyond);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsFor(const std::string& target) const;
    std::vector<std::string> targets() const;  // of what arrived, in order
    std::size_t connectionsAccepted() const;

  private:
    void acceptLoop();
    void serveConnection(SocketHandle fd, std::size_t connection, bool beyondLimit);
    Response answerFor(const RecordedRequest& request);
    bool waitUnlessStopping(std::chrono::milliseconds wait);

    std::uint16_t port_ = 0;
    SocketHandle listenFd_ = kNoSocket;
    SocketHandle wakeRead_ = kNoSocket;
    SocketHandle wakeWrite_ = kNoSocket;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::deque<Response> queue_;
    std::map<std::string, std::deque<Response>> routes_;
    std::optional<std::filesystem::path> folder_;
    std::optional<std::pair<std::size_t, Response>> limit_;
    std::vector<RecordedRequest> requests_;
    std::set<SocketHandle> openConnections_;
    std::size_t accepted_ = 0;
    std::vector<std::thread> connectionThreads_;
    std::thread acceptThread_;
};

}  // namespace tl::installer::testing
