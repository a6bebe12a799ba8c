#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tl::installer {

// An absolute http or https URL, split the way the transport requests it.
struct HttpUrl {
    bool secure = false;        // https
    std::string host;           // the host the transport connects to
    std::string hostAsWritten;  // the same as spelled in the URL: "127.1" where host is "127.0.0.1"
    std::string requestUrl;     // the URL without user info and fragment
    std::uint16_t port = 0;     // the URL's port, or the scheme's own
    std::string target;         // path and query as sent in the request line
};

// Throws the system error "Parse URL" for a URL that cannot be split or whose scheme is
// neither http nor https.
HttpUrl splitHttpUrl(std::string_view url);

// The header values of the final response that the downloader judges, each as sent
// without surrounding white space; empty when the header is absent.
struct HttpResponseHead {
    std::string status;  // the status code as written in the status line
    std::string contentLength;
    std::string retryAfter;
    std::string etag;
    std::string lastModified;
    std::string date;  // when the server answered, by its own clock
    std::string contentRange;
    std::string contentEncoding;
    std::string location;
};

// Whether caches between here and the server may answer from what they hold. A document
// that the server replaces in place is asked for with "Cache-Control: no-cache", so that a
// cache checks with the server first; content-addressed blobs never change and may come
// from anywhere.
enum class HttpCaching { allowed, revalidate };

// One GET. Every request asks for the body without transfer compression
// ("Accept-Encoding: identity"); the other headers follow from the fields.
struct HttpRequest {
    // Whether a request found to have gone out on a dead kept-alive connection may be sent
    // again on a new one (when refused, the exchange fails).
    enum class Resend { allowed, refused };
    // Whether a cached connection may carry the request.
    enum class Connection { reuse, fresh };

    HttpUrl url;
    HttpCaching caching = HttpCaching::allowed;  // revalidate: "Cache-Control: no-cache"
    Resend resend = Resend::allowed;
    Connection connection = Connection::reuse;
    std::optional<std::uint64_t> rangeFrom;  // "Range: bytes=N-"
    std::string ifRange;                     // "If-Range", with rangeFrom only
    std::string ifNoneMatch;                 // "If-None-Match"
    std::string ifModifiedSince;             // "If-Modified-Since"
};

// Receives one response while it arrives. Its calls may throw: the exchange then stops and
// the exception reaches the caller of HttpTransport::get.
class HttpResponseSink {
  public:
    virtual ~HttpResponseSink() = default;
    // Once, when the header block of the final (non-1xx) response is complete. Returning
    // false declines the body: the exchange stops where the body would begin.
    virtual bool onHead(const HttpResponseHead& head) = 0;
    // One block of the body. `excess` counts bytes the server sent beyond its stated
    // Content-Length together with this block; the transport drops them.
    virtual void onBody(std::string_view block, std::uint64_t excess) = 0;
};

struct HttpExchange {
    enum class Ending {
        complete,      // the response ended, also when a close cut its body short
        bodyDeclined,  // the sink declined the body
        failed,        // a transport failure, see `error`
    };
    Ending ending = Ending::complete;
    std::error_code error;  // the transport's code when failed (httpErrorCategory)
    // The transport's own account of that failure ("certificate has expired"), when it
    // gives one beyond what the code says.
    std::string errorDetail;
    bool couldNotConnect = false;  // failed before any connection was made
    // The server's Content-Length was no number at all, so the transport refused the
    // response before its head was complete.
    bool lengthRefused = false;
    bool headArrived = false;       // onHead was called
    bool reusedConnection = false;  // the request went out on a kept-alive connection
    bool resent =
        false;  // a kept-alive connection was dead; the request went out again on a new one
    // The proxy the request was to go through, as "scheme://host:port" without credentials;
    // empty when it went directly or the transport cannot tell.
    std::string proxy;
    // The failure was the proxy's: it could not be resolved or reached, or it refused the
    // tunnel, then with its status in `proxyStatus`.
    bool proxyFailed = false;
    int proxyStatus = 0;
};

// The category of the transport's own error codes, in every system error it causes.
const std::error_category& httpErrorCategory();

// A failed exchange as the system error of one step: "context: " and the code's text, then
// the transport's own detail in parentheses when it has one, so that an expired
// certificate and a refusing proxy read differently, then ": " and the URL when given.
class HttpTransportError : public std::system_error {
  public:
    HttpTransportError(const HttpExchange& exchange, const std::string& context,
                       const std::string& shownUrl = {})
        : std::system_error(exchange.error, context), message_(std::system_error::what()) {
        if (!exchange.errorDetail.empty())
            message_ += " (" + exchange.errorDetail + ")";
        if (!shownUrl.empty())
            message_ += ": " + shownUrl;
    }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// One client with its own connection cache, used by one thread at a time. User agent
// "Tellur Installer", HTTP/2 where the server offers it over TLS, no redirects (the caller
// judges them), no
// transfer compression, proxies from the usual environment variables but never for the
// loopback address, trust from the system or from SSL_CERT_FILE / SSL_CERT_DIR.
class HttpTransport {
  public:
    HttpTransport();  // throws the system error "Open HTTP session"
    // A transport whose requests go out beside `beside`'s, from then on both driven on one
    // thread of their own: over HTTP/2 as concurrent streams on one connection, over
    // HTTP/1.1 each on a connection of its own. Each transport is still used by one thread
    // at a time, but those need not be the same thread.
    explicit HttpTransport(HttpTransport& beside);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    HttpExchange get(const HttpRequest& request, HttpResponseSink& sink);

    // Whether the last exchange went over a connection that carries several requests at
    // once (HTTP/2).
    bool multiplexes() const;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace tl::installer
