#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace tl::installer {

// One HTTP client with its connection cache. Not thread-safe: each flow and each watcher
// thread opens its own.
class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    struct State;
    State& state();

    // Whether the last download went over a connection that carries several requests at
    // once (HTTP/2), so that more of them in flight cost no more connections.
    bool multiplexes() const;

  private:
    friend HttpSession openHttpSessionBeside(HttpSession& other);
    explicit HttpSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

HttpSession openHttpSession();

// A session whose requests go out beside `other`'s: over HTTP/2 as further streams on the
// same connection. Used by one thread at a time, like every session, but that thread need
// not be `other`'s.
HttpSession openHttpSessionBeside(HttpSession& other);

// The release server answered with a status the download does not take (but 401 and 403).
// A detail, when given, follows the status in parentheses, and the URL as messages show it
// (shownUrl) ends the message, as in every transport error.
struct HttpStatusError : std::runtime_error {
    HttpStatusError(int status, const std::string& shownUrl, const std::string& detail = {})
        : std::runtime_error("Download HTTP status " + std::to_string(status) +
                             (detail.empty() ? std::string() : " (" + detail + ")") + ": " +
                             shownUrl),
          status(status) {}
    int status;
};

// The release server refused the request (401 or 403).
struct HttpAccessDenied : std::runtime_error {
    HttpAccessDenied(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

}  // namespace tl::installer
