#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "platform/curl_streams.h"
#include "platform/errors.h"

namespace tl::installer {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStalledTransferSeconds = 30;  // receiving nothing for this long fails
constexpr long kBodyBlockSize = 65536;        // the body arrives in blocks of this size
constexpr long kStreamBlockSize = 16384;      // the same for a transport beside another

void initialiseCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw curlError(result, "Open HTTP session");
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool isHeaderNamed(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

class UrlHandle {
  public:
    UrlHandle() : url_(curl_url()) {
        if (url_ == nullptr)
            throw curlError(CURLE_OUT_OF_MEMORY, "Parse URL");
    }
    ~UrlHandle() { curl_url_cleanup(url_); }
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    CURLU* get() const { return url_; }

    // Nothing when the part is absent.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(url_, which, &value, flags) != CURLUE_OK)
            return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }

  private:
    CURLU* url_;
};

// What one exchange has seen so far; the user data of every callback.
struct ExchangeState {
    HttpResponseSink* sink = nullptr;
    bool allowResend = false;
    unsigned requestsSent = 0;
    bool resendRefused = false;
    std::optional<HttpResponseHead> head;  // the header block being read
    bool lengthSeen = false;
    bool retryAfterSeen = false;
    bool etagSeen = false;
    bool lastModifiedSeen = false;
    bool dateSeen = false;
    bool contentRangeSeen = false;
    bool contentEncodingSeen = false;
    bool locationSeen = false;
    bool headDone = false;
    bool bodyDeclined = false;
    std::uint64_t excess = 0;  // reported by libcurl, not yet handed on
    std::exception_ptr failure;

    // Exceptions must not cross libcurl's C frames: keep the first, stop the transfer.
    template <typename Call>
    bool guarded(Call&& call) {
        try {
            call();
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<ExchangeState*>(user);
    const std::size_t length = size * count;
    if (state.headDone)
        return length;  // trailers of a chunked body
    const std::string_view line(data, length);

    if (line.rfind("HTTP/", 0) == 0) {  // a status line starts every header block
        state.head.emplace();
        state.lengthSeen = state.retryAfterSeen = state.etagSeen = state.lastModifiedSeen =
            state.dateSeen = state.contentRangeSeen = state.contentEncodingSeen =
                state.locationSeen = false;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            state.head->status = std::string(trimmed(rest.substr(0, rest.find(' '))));
        }
        return length;
    }
    if (!state.head)
        return length;
    if (trimmed(line).empty()) {
        // An interim 1xx answer is followed by the real one.
        if (state.head->status.size() == 3 && state.head->status[0] == '1') {
            state.head.reset();
            return length;
        }
        state.headDone = true;
        bool wanted = false;
        if (!state.guarded([&] { wanted = state.sink->onHead(*state.head); }))
            return 0;
        state.bodyDeclined = !wanted;
        return length;
    }
    // Of several headers with the same name, the first counts.
    const auto take = [&](std::string_view name, std::string& value, bool& seen) {
        if (!seen && isHeaderNamed(line, name)) {
            value = std::string(trimmed(line.substr(name.size() + 1)));
            seen = true;
        }
    };
    take("Content-Length", state.head->contentLength, state.lengthSeen);
    take("Retry-After", state.head->retryAfter, state.retryAfterSeen);
    take("ETag", state.head->etag, state.etagSeen);
    take("Last-Modified", state.head->lastModified, state.lastModifiedSeen);
    take("Date", state.head->date, state.dateSeen);
    take("Content-Range", state.head->contentRange, state.contentRangeSeen);
    take("Content-Encoding", state.head->contentEncoding, state.contentEncodingSeen);
    take("Location", state.head->location, state.locationSeen);
    return length;
}

std::size_t onBodyBlock(char* data, std::size_t size, std::size_t count, void* user) {
    auto& state = *static_cast<ExchangeState*>(user);
    const std::size_t length = size * count;
    if (!state.headDone || state.bodyDeclined || state.failure)
        return 0;  // a short count stops
    const std::uint64_t excess = state.excess;
    state.excess = 0;
    if (!state.guarded([&] { state.sink->onBody(std::string_view(data, length), excess); }))
        return 0;
    return length;
}

// Called before every request libcurl sends; a second call within one exchange means the
// kept-alive connection was found dead and the request goes out again on a new one.
int onRequest(void* user, char*, char*, int, int) {
    auto& state = *static_cast<ExchangeState*>(user);
    ++state.requestsSent;
    if (state.requestsSent > 1 && !state.allowResend) {
        state.resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    state.head.reset();
    return CURL_PREREQFUNC_OK;
}

// libcurl stops reading a body at its Content-Length and reports what lay beyond it only
// as an informational text; that is the one way to see a server sending too much.
int onDebugText(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_TEXT)
        return 0;
    const std::string_view text(data, size);
    constexpr std::string_view kExcess = "Excess found";
    if (text.rfind(kExcess, 0) != 0)
        return 0;
    auto& state = *static_cast<ExchangeState*>(user);
    std::uint64_t bytes = 0;
    constexpr std::string_view kCount = "excess = ";
    if (const auto at = text.find(kCount); at != std::string_view::npos) {
        for (std::size_t i = at + kCount.size();
             i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            bytes = bytes * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    state.excess += bytes == 0 ? 1 : bytes;
    return 0;
}

// The host part of an URL that libcurl has accepted, before libcurl rewrites numeric
// addresses into their usual form.
std::string hostAsWritten(std::string_view url) {
    std::size_t start = url.find(':');
    start = start == std::string_view::npos ? 0 : start + 1;
    while (start < url.size() && url[start] == '/')
        ++start;
    std::string_view authority = url.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[')
        return std::string(authority.substr(0, authority.find(']') + 1));
    return std::string(authority.substr(0, authority.find(':')));
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK)
        throw curlError(result, "Open HTTP session");
}

}  // namespace

const std::error_category& httpErrorCategory() {
    return curlCategory();
}

HttpUrl splitHttpUrl(std::string_view url) {
    UrlHandle parsed;
    const std::string text(url);
    if (const CURLUcode result = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
        result != CURLUE_OK) {
        throw curlError(CURLE_URL_MALFORMAT, "Parse URL");
    }
    const auto scheme = parsed.part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        throw curlError(CURLE_UNSUPPORTED_PROTOCOL, "Parse URL");
    const auto host = parsed.part(CURLUPART_HOST);
    if (!host)
        throw curlError(CURLE_URL_MALFORMAT, "Parse URL");

    HttpUrl split;
    split.secure = *scheme == "https";
    split.host = *host;
    split.hostAsWritten = hostAsWritten(url);

    // Only scheme, host, port, path and query travel: no credentials, no fragment.
    for (const CURLUPart part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT})
        curl_url_set(parsed.get(), part, nullptr, 0);
    const auto request = parsed.part(CURLUPART_URL);
    if (!request)
        throw curlError(CURLE_URL_MALFORMAT, "Parse URL");
    split.requestUrl = *request;
    const auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    split.port = port ? static_cast<std::uint16_t>(std::stoul(*port)) : 0;
    split.target = parsed.part(CURLUPART_PATH).value_or("/");
    if (const auto query = parsed.part(CURLUPART_QUERY))
        split.target += "?" + *query;
    return split;
}

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool isEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a no-proxy list (comma separated names, a leading dot optional, "*" for every
// host) names `host` or a domain above it.
bool isExcluded(std::string_view list, std::string_view host) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry.empty())
            continue;
        if (isEqualIgnoringCase(entry, host))
            return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            isEqualIgnoringCase(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

// A proxy setting as it may be shown: scheme, host and port, never the credentials.
std::string shownProxy(std::string_view setting) {
    std::string_view scheme = "http";
    if (const auto at = setting.find("://"); at != std::string_view::npos) {
        scheme = setting.substr(0, at);
        setting.remove_prefix(at + 3);
    }
    setting = setting.substr(0, setting.find_first_of("/?#"));
    if (const auto at = setting.rfind('@'); at != std::string_view::npos)
        setting.remove_prefix(at + 1);
    return std::string(scheme) + "://" + std::string(setting);
}

// Proxies are for other machines: this one's own server is always reached directly, and the
// user's own exceptions stay.
std::string hostsWithoutProxy() {
    constexpr const char* kLoopback = "127.0.0.1,localhost,::1";
    const char* user = std::getenv("no_proxy");
    if (user == nullptr || *user == '\0')
        user = std::getenv("NO_PROXY");
    if (user == nullptr || *user == '\0')
        return kLoopback;
    if (std::string_view(user) == "*")
        return user;  // no proxy for any host already
    return std::string(user) + "," + kLoopback;
}

class HeaderList {
  public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(list_); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    void add(const std::string& line) {
        curl_slist* extended = curl_slist_append(list_, line.c_str());
        if (extended == nullptr)
            throw curlError(CURLE_OUT_OF_MEMORY, "Open HTTP session");
        list_ = extended;
    }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// Header values come from validators a server sent; a line break in one would start a header
// of its own.
void addHeader(HeaderList& list, std::string_view name, const std::string& value) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
        return;
    list.add(std::string(name) + ": " + value);
}

void fillRequestHeaders(HeaderList& list, const HttpRequest& request) {
    list.add("Accept-Encoding: identity");
    list.add("Accept:");  // removes libcurl's own default
    if (request.caching == HttpCaching::revalidate)
        list.add("Cache-Control: no-cache");
    if (request.rangeFrom) {
        list.add("Range: bytes=" + std::to_string(*request.rangeFrom) + "-");
        addHeader(list, "If-Range", request.ifRange);
    }
    addHeader(list, "If-None-Match", request.ifNoneMatch);
    addHeader(list, "If-Modified-Since", request.ifModifiedSince);
}

// The proxy libcurl is told to use for `url`, read the way libcurl reads the environment
// (lower-case http_proxy only); empty for none.
std::string proxyFor(const HttpUrl& url, const std::string& noProxy) {
    if (isExcluded(noProxy, url.host))
        return {};
    std::string setting;
    if (url.secure) {
        setting = environment("https_proxy");
        if (setting.empty())
            setting = environment("HTTPS_PROXY");
    } else {
        setting = environment("http_proxy");
    }
    if (setting.empty())
        setting = environment("all_proxy");
    if (setting.empty())
        setting = environment("ALL_PROXY");
    return setting;
}

}  // namespace

struct HttpTransport::Handle {
    CURL* easy = nullptr;
    std::string noProxy;  // libcurl keeps a pointer to it
    ExchangeState state;
    char errorText[CURL_ERROR_SIZE] = {};
    // Made at the first request; shared with the transports beside this one.
    std::shared_ptr<CurlStreams> streams;
    bool multiplexed = false;  // the last exchange went over HTTP/2

    ~Handle() {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
};

HttpTransport::HttpTransport() : handle_(std::make_unique<Handle>()) {
    initialiseCurlOnce();
    Handle& h = *handle_;
    h.easy = curl_easy_init();
    if (h.easy == nullptr)
        throw curlError(CURLE_FAILED_INIT, "Open HTTP session");

    CURL* easy = h.easy;
    h.noProxy = hostsWithoutProxy();
    setOption(easy, CURLOPT_NOPROXY, h.noProxy.c_str());
    setOption(easy, CURLOPT_USERAGENT, "Tellur Installer");
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    setOption(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    setOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(easy, CURLOPT_LOW_SPEED_TIME, kStalledTransferSeconds);
    setOption(easy, CURLOPT_BUFFERSIZE, kBodyBlockSize);
    setOption(easy, CURLOPT_NOSIGNAL, 1L);                  // sessions live on several threads
    setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no response
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        setOption(easy, CURLOPT_CAINFO, file);
    if (const char* folder = std::getenv("SSL_CERT_DIR"); folder != nullptr && *folder != '\0')
        setOption(easy, CURLOPT_CAPATH, folder);

    setOption(easy, CURLOPT_ERRORBUFFER, h.errorText);
    setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    setOption(easy, CURLOPT_HEADERDATA, &h.state);
    setOption(easy, CURLOPT_WRITEFUNCTION, onBodyBlock);
    setOption(easy, CURLOPT_WRITEDATA, &h.state);
    setOption(easy, CURLOPT_PREREQFUNCTION, onRequest);
    setOption(easy, CURLOPT_PREREQDATA, &h.state);
    setOption(easy, CURLOPT_DEBUGFUNCTION, onDebugText);
    setOption(easy, CURLOPT_DEBUGDATA, &h.state);
    setOption(easy, CURLOPT_VERBOSE, 1L);  // only so that onDebugText hears of excess bytes
}

HttpTransport::HttpTransport(HttpTransport& beside) : HttpTransport() {
    // Many of these run at once; an HTTP/2 frame holds 16 KiB by default anyway.
    setOption(handle_->easy, CURLOPT_BUFFERSIZE, kStreamBlockSize);
    Handle& other = *beside.handle_;
    if (!other.streams)
        other.streams = std::make_shared<CurlStreams>();
    other.streams->share();
    handle_->streams = other.streams;
}

HttpTransport::~HttpTransport() = default;

bool HttpTransport::multiplexes() const {
    return handle_->multiplexed;
}

HttpExchange HttpTransport::get(const HttpRequest& request, HttpResponseSink& sink) {
    Handle& h = *handle_;
    h.state = ExchangeState{};
    h.state.sink = &sink;
    h.state.allowResend = request.resend == HttpRequest::Resend::allowed;
    h.errorText[0] = '\0';
    HeaderList headers;
    fillRequestHeaders(headers, request);
    setOption(h.easy, CURLOPT_URL, request.url.requestUrl.c_str());
    setOption(h.easy, CURLOPT_FRESH_CONNECT,
              request.connection == HttpRequest::Connection::fresh ? 1L : 0L);
    setOption(h.easy, CURLOPT_HTTPHEADER, headers.get());
    // Named explicitly, so that an error can name the proxy the request went to.
    const std::string proxy = proxyFor(request.url, h.noProxy);
    setOption(h.easy, CURLOPT_PROXY, proxy.c_str());

    // Every request goes through the transport's streams, so that the connection the first
    // requests opened is the one that transports made beside this one share.
    if (!h.streams)
        h.streams = std::make_shared<CurlStreams>();
    const CURLcode result = h.streams->perform(h.easy);
    // The list dies with this call; libcurl must not keep a pointer to it.
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    ExchangeState& state = h.state;
    long version = 0;
    curl_easy_getinfo(h.easy, CURLINFO_HTTP_VERSION, &version);
    h.multiplexed = version == CURL_HTTP_VERSION_2_0;
    if (state.failure)
        std::rethrow_exception(state.failure);

    long connects = 0;
    curl_easy_getinfo(h.easy, CURLINFO_NUM_CONNECTS, &connects);
    HttpExchange exchange;
    exchange.headArrived = state.headDone;
    exchange.resent = state.requestsSent > 1 && !state.resendRefused;
    exchange.reusedConnection =
        state.requestsSent > 1 || (state.requestsSent == 1 && connects == 0);

    // libcurl takes a close inside the header block for the end of a response; without a
    // complete head there is no response.
    const CURLcode outcome =
        result == CURLE_OK && !state.headDone ? CURLE_WEIRD_SERVER_REPLY : result;
    // A body cut short by the server's close ends the response; its length is the sink's
    // to judge.
    if (outcome == CURLE_OK ||
        (outcome == CURLE_PARTIAL_FILE && state.headDone && !state.bodyDeclined)) {
        if (state.excess > 0 && state.headDone && !state.bodyDeclined) {
            const std::uint64_t excess = state.excess;
            state.excess = 0;
            sink.onBody({}, excess);
        }
        exchange.ending = HttpExchange::Ending::complete;
        return exchange;
    }
    if (outcome == CURLE_WRITE_ERROR && state.bodyDeclined) {
        exchange.ending = HttpExchange::Ending::bodyDeclined;
        return exchange;
    }
    exchange.ending = HttpExchange::Ending::failed;
    // libcurl itself gives up on a dead connection with this code.
    exchange.error =
        std::error_code(state.resendRefused ? CURLE_SEND_ERROR : outcome, curlCategory());
    if (!state.resendRefused && exchange.error.message() != h.errorText)
        exchange.errorDetail = h.errorText;
    exchange.couldNotConnect = outcome == CURLE_COULDNT_RESOLVE_PROXY ||
                               outcome == CURLE_COULDNT_RESOLVE_HOST ||
                               outcome == CURLE_COULDNT_CONNECT;
    if (!proxy.empty()) {
        exchange.proxy = shownProxy(proxy);
        long connectCode = 0;
        curl_easy_getinfo(h.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        const bool tunnelRefused = connectCode != 0 && (connectCode < 200 || connectCode > 299);
        exchange.proxyStatus = tunnelRefused ? static_cast<int>(connectCode) : 0;
        exchange.proxyFailed = outcome == CURLE_COULDNT_RESOLVE_PROXY || tunnelRefused ||
                               (outcome == CURLE_COULDNT_CONNECT && !exchange.headArrived) ||
                               outcome == CURLE_PROXY;
    }
    exchange.lengthRefused = result == CURLE_WEIRD_SERVER_REPLY && state.head && !state.headDone &&
                             std::string_view(h.errorText).rfind("Invalid Content-Length", 0) == 0;
    return exchange;
}

}  // namespace tl::installer
