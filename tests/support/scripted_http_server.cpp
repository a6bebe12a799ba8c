/*
 * Serves scripted HTTP answers from one accept thread and one thread for each connection.
 * acceptLoop() hands accepted sockets to serveConnection(), which repeats reading, choosing and
 * sending until the request, the answer or a failure ends the connection. mutex_ guards the
 * script, the recorded requests and the set of open sockets; it is not held while files are read
 * or bytes are sent to a client. To stop, the destructor sets stopping_, shuts the open sockets
 * down and writes to the wake socket, so that blocked threads return and can be joined.
 */
#include "support/scripted_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "support/loopback_socket.h"

namespace tl::installer::testing {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Gives a target the form it has in a request line: "channels.json" becomes "/channels.json", and
// an empty target becomes "/".
std::string normaliseTarget(const std::string& target) {
    return !target.empty() && target.front() == '/' ? target : "/" + target;
}

// Reads one request head (and a body of its Content-Length) from `buffer` + the socket.
// Nothing when the peer closed or the server is stopping.
std::optional<RecordedRequest> readRequest(SocketHandle fd, SocketHandle wakeFd,
                                           std::string& buffer) {
    std::size_t headEnd;
    // One receive may bring part of a head or more than one request, so bytes collect in buffer
    // until the blank line shows up.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (waitReadable(fd, wakeFd) != 0)
            return std::nullopt;
        char chunk[4096];
        const long got = receiveSome(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = buffer.substr(0, headEnd);
    // The 4 bytes of the blank line go too. What is left is the start of the body or of the next
    // request, which is why the caller keeps buffer between calls.
    buffer.erase(0, headEnd + 4);

    RecordedRequest request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4 and the version starts at 7. With a space missing, nothing is returned and the
    // connection closes without an answer.
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.version = requestLine.substr(secondSpace + 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(line.substr(0, colon),
                                     std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (const auto length = request.header("Content-Length")) {
        const std::size_t bodySize = std::stoul(*length);
        // Part of the body may have arrived with the head, so only the rest is received. The body
        // is then dropped and not recorded, which leaves buffer at the next request.
        while (buffer.size() < bodySize) {
            char chunk[4096];
            const long got = receiveSome(fd, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        buffer.erase(0, bodySize);
    }
    return request;
}

}  // namespace

Response Response::ok(std::string body) {
    Response response;
    response.body = std::move(body);
    return response;
}

Response Response::answer(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

Response Response::drop() {
    Response response;
    response.dropWithoutAnswer = true;
    return response;
}

Response Response::rawBytes(std::string bytes) {
    Response response;
    response.raw = std::move(bytes);
    return response;
}

// Changes the temporary in place and returns a reference to it, so calls can be chained. The
// result has to be stored or passed on before the full expression ends.
Response&& Response::with(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Response&& Response::withoutLength() && {
    sendLength = false;
    return std::move(*this);
}

Response&& Response::closing() && {
    closeAfter = true;
    return std::move(*this);
}

Response&& Response::delayed(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer() {
    listenFd_ = listenOnLoopback(port_);
    // The destructor does not run when a constructor throws, so the listening socket is closed by
    // hand.
    try {
        std::tie(wakeRead_, wakeWrite_) = socketPair();
    } catch (...) {
        closeSocket(listenFd_);
        throw;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        // Setting stopping_ and walking openConnections_ under one lock leaves no gap: a
        // connection is either in the set and shut down here, or acceptLoop() sees the flag and
        // closes it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const SocketHandle fd : openConnections_)
            shutdownSocket(fd);
    }
    stopped_.notify_all();
    // The waits in acceptLoop() and readRequest() also watch wakeRead_, so this byte ends them, as
    // notify_all() ends the scripted delays.
    sendAll(wakeWrite_, "x");
    acceptThread_.join();
    // No new connection threads start once the accept loop has ended.
    for (auto& thread : connectionThreads_)
        thread.join();
    closeSocket(listenFd_);
    closeSocket(wakeRead_);
    closeSocket(wakeWrite_);
}

std::string ScriptedHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ScriptedHttpServer::enqueue(Response response) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(response));
}

void ScriptedHttpServer::route(const std::string& target, Response response) {
    routeSequence(target, {std::move(response)});
}

void ScriptedHttpServer::routeSequence(const std::string& target, std::vector<Response> responses) {
    // answerFor() takes the front of a route without testing for an empty one, so an empty list is
    // refused here.
    if (responses.empty())
        throw std::invalid_argument("routeSequence needs at least one response");
    std::lock_guard lock(mutex_);
    routes_[normaliseTarget(target)] = std::deque<Response>(
        std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end()));
}

void ScriptedHttpServer::serveFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedHttpServer::targets() const {
    std::vector<std::string> result;
    // requests() locks and returns a copy. Taking mutex_ here as well would lock it twice on one
    // thread, which std::mutex does not allow.
    for (const auto& request : requests())
        result.push_back(request.target);
    return result;
}

std::vector<RecordedRequest> ScriptedHttpServer::requestsFor(const std::string& target) const {
    const std::string wanted = normaliseTarget(target);
    std::vector<RecordedRequest> matching;
    for (auto& request : requests())
        if (request.target == wanted)
            matching.push_back(std::move(request));
    return matching;
}

std::size_t ScriptedHttpServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void ScriptedHttpServer::acceptLoop() {
    for (;;) {
        if (waitReadable(listenFd_, wakeRead_) != 0)
            return;
        const SocketHandle fd = acceptConnection(listenFd_);
        if (fd == kNoSocket)
            continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            closeSocket(fd);
            return;
        }
        // Counted before this connection joins the set: with a limit of 1 the first finds 0 open
        // and is served, and the second finds 1 and is beyond the limit. The choice holds for the
        // connection's whole life, even if others close meanwhile.
        const bool beyondLimit = limit_ && openConnections_.size() >= limit_->first;
        openConnections_.insert(fd);
        const std::size_t connection = accepted_++;
        connectionThreads_.emplace_back(
            [this, fd, connection, beyondLimit] { serveConnection(fd, connection, beyondLimit); });
    }
}

bool ScriptedHttpServer::waitUnlessStopping(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // wait_for() gives the value of stopping_, so true means the whole wait passed and the answer
    // may go on. A stop ends the wait early with false.
    return !stopped_.wait_for(lock, wait, [this] { return stopping_; });
}

Response ScriptedHttpServer::answerFor(const RecordedRequest& request) {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is chosen, so a client that has its answer finds the request
        // in requests().
        requests_.push_back(request);
        if (!queue_.empty()) {
            Response response = std::move(queue_.front());
            queue_.pop_front();
            return response;
        }
        if (const auto found = routes_.find(request.target); found != routes_.end()) {
            auto& sequence = found->second;
            // The last response is copied and stays, so it repeats; earlier ones are moved out and
            // used up. For a sequence of 503 and 200 the requests get 503, 200, 200 and so on.
            if (sequence.size() == 1)
                return sequence.front();
            Response response = std::move(sequence.front());
            sequence.pop_front();
            return response;
        }
        folder = folder_;
    }
    if (folder) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        // relative_path() removes the leading slash. Without it, operator/ would take the absolute
        // path and drop the folder.
        const auto file = *folder / std::filesystem::path(path).relative_path();
        std::error_code error;
        if (path.find("..") == std::string::npos && std::filesystem::is_regular_file(file, error)) {
            std::ifstream stream(file, std::ios::binary);
            return Response::ok(std::string(std::istreambuf_iterator<char>(stream),
                                            std::istreambuf_iterator<char>()));
        }
    }
    return Response::answer(404);
}

void ScriptedHttpServer::limitConnections(std::size_t most, Response beyond) {
    std::lock_guard lock(mutex_);
    limit_.emplace(most, std::move(beyond));
}

void ScriptedHttpServer::serveConnection(SocketHandle fd, std::size_t connection,
                                         bool beyondLimit) {
    std::string buffer;
    for (;;) {
        auto request = readRequest(fd, wakeRead_, buffer);
        if (!request)
            break;
        request->connection = connection;
        Response response;
        if (beyondLimit) {
            std::lock_guard lock(mutex_);
            // This branch skips answerFor(), so it records the request itself and leaves the queue
            // and the routes untouched.
            requests_.push_back(*request);
            response = limit_->second;
            response.closeAfter = true;
        } else {
            response = answerFor(*request);
        }
        if (response.dropWithoutAnswer)
            break;
        if (response.delay.count() > 0 && !waitUnlessStopping(response.delay))
            break;
        if (response.raw) {
            sendAll(fd, *response.raw);
            break;
        }

        // statedLength tells whether the client can know where the body ends, lengthMatches
        // whether that length is true. Unless both hold, the connection can't carry another
        // response and closes. With "Content-Length: 10" and a body of 9 bytes, lengthMatches
        // stays false.
        bool statedLength = false;
        bool lengthMatches = false;
        const auto requestedClose = request->header("Connection");
        bool announcedClose = requestedClose && equalIgnoringCase(trim(*requestedClose), "close");
        std::string head =
            "HTTP/1.1 " + std::to_string(response.status) + " " +
            (response.reason.empty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
            if (equalIgnoringCase(name, "Content-Length")) {
                statedLength = true;
                lengthMatches = trim(value) == std::to_string(response.body.size());
            }
            if (equalIgnoringCase(name, "Connection") && equalIgnoringCase(trim(value), "close"))
                announcedClose = true;
        }
        if (!statedLength && response.sendLength) {
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            statedLength = lengthMatches = true;
        }
        head += "\r\n";

        bool sent;
        if (response.bodyDelay.count() > 0) {
            // Two sends, so that the client can get the headers while the body is still held back;
            // a stop during the wait gives up on the body.
            sent = sendAll(fd, head) && waitUnlessStopping(response.bodyDelay) &&
                   sendAll(fd, response.body);
        } else {
            sent = sendAll(fd, head + response.body);
        }
        if (!sent || response.closeAfter || announcedClose || !statedLength || !lengthMatches ||
            beyondLimit)
            break;
    }
    {
        std::lock_guard lock(mutex_);
        // The socket leaves the set before it is closed. Once closed, its number may be given to a
        // new connection, and this erase would then remove that one.
        openConnections_.erase(fd);
    }
    closeSocket(fd);
}

}  // namespace tl::installer::testing
