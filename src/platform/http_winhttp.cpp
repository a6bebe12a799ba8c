#include "platform/http.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "platform/errors.h"
#include "platform/native_text.h"

namespace tl::installer {
namespace {

constexpr int kResolveTimeoutMs = 15000;
constexpr int kConnectTimeoutMs = 15000;
constexpr int kSendTimeoutMs = 15000;
constexpr int kReceiveTimeoutMs = 30000;
constexpr DWORD kBodyBlockSize = 65536;
constexpr DWORD kHeaderBufferBytes = 512;  // 255 UTF-16 units and the terminator
constexpr DWORD kLocationBufferBytes = 8192;

class InternetHandle {
  public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~InternetHandle() { reset(); }
    InternetHandle(InternetHandle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr)
            WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HINTERNET handle_;
};

struct ConnectionKey {
    std::wstring host;
    INTERNET_PORT port;
    bool secure;
    bool operator<(const ConnectionKey& other) const {
        return std::tie(host, port, secure) < std::tie(other.host, other.port, other.secure);
    }
};

std::wstring wideOf(std::string_view text, const char* context) {
    auto wide = utf8ToNative(text);
    if (!wide)
        throw windowsError(ERROR_NO_UNICODE_TRANSLATION, context);
    return std::move(*wide);
}

std::string narrowOf(std::wstring_view text) {
    return nativeToUtf8(text).value_or(std::string());
}

// A failure of the transport in the category its system errors would carry.
std::error_code errorCode(DWORD error) {
    return windowsError(error, {}).code();
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One header of the response, empty when it is absent. Header values are ASCII; anything
// else stays visible as '?' and fails the caller's number rules.
std::string queryHeader(HINTERNET request, DWORD which, DWORD bufferBytes = kHeaderBufferBytes) {
    std::vector<wchar_t> buffer(bufferBytes / sizeof(wchar_t));
    DWORD bytes = bufferBytes;
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_HEADER_NOT_FOUND)
            return {};
        throw windowsError(error, "Read HTTP header");
    }
    std::string value;
    for (DWORD i = 0; i < bytes / sizeof(wchar_t); ++i)
        value.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
    return std::string(trimmed(value));
}

// Validators come from a server; a line break in one would start a header of its own.
void addHeader(std::wstring& headers, std::wstring_view name, const std::string& value) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
        return;
    headers += name;
    headers += L": ";
    headers += wideOf(value, "Open download request");
    headers += L"\r\n";
}

std::wstring requestHeaders(const HttpRequest& request) {
    std::wstring headers = L"Accept-Encoding: identity\r\n";
    if (request.caching == HttpCaching::revalidate)
        headers += L"Cache-Control: no-cache\r\n";
    if (request.rangeFrom) {
        headers += L"Range: bytes=" + std::to_wstring(*request.rangeFrom) + L"-\r\n";
        addHeader(headers, L"If-Range", request.ifRange);
    }
    addHeader(headers, L"If-None-Match", request.ifNoneMatch);
    addHeader(headers, L"If-Modified-Since", request.ifModifiedSince);
    return headers;
}

bool isLoopbackAddress(std::string_view host) {
    return host == "127.0.0.1";
}

// WinHTTP gives a connection back to its pool only once its response has been read to the
// end. A short declined body (a busy page) is read and dropped, so that the next attempt finds
// the connection kept alive; a long or unmeasured one goes with its connection.
void dropShortBody(HINTERNET request, const std::string& contentLength,
                   std::array<char, kBodyBlockSize>& buffer) {
    if (contentLength.empty() || contentLength.size() > 5 ||
        contentLength.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(contentLength) > kBodyBlockSize)
        return;
    DWORD read = 0;
    while (WinHttpReadData(request, buffer.data(), kBodyBlockSize, &read) && read > 0) {
    }
}

// WinHTTP takes any text up to the port for a host; one that no name or address can be is no
// URL at all.
bool isPlausibleHost(std::wstring_view host) {
    return !host.empty() && host.find_first_of(L"\"<>\\^`{|}") == std::wstring_view::npos &&
           std::all_of(host.begin(), host.end(),
                       [](wchar_t unit) { return unit > 0x20 && unit != 0x7f; });
}

// Why the system refused a server's certificate, from the flags WinHTTP reports just before
// it fails the request with ERROR_WINHTTP_SECURE_FAILURE.
std::string certificateProblems(DWORD flags) {
    static constexpr std::pair<DWORD, const char*> kProblems[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "certificate has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is for another host name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate is not from a trusted authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate has been revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
         "certificate revocation could not be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate is invalid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate is not for server use"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error"},
    };
    std::string text;
    for (const auto& [flag, problem] : kProblems) {
        if ((flags & flag) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += problem;
    }
    return text;
}

// Collects the certificate problems of the request whose context value points here.
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                              DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 ||
        information == nullptr || length < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(information);
}

}  // namespace

const std::error_category& httpErrorCategory() {
    return windowsCategory();
}

HttpUrl splitHttpUrl(std::string_view url) {
    const std::wstring wide = wideOf(url, "Parse URL");
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 asks for the part as a pointer into `wide`; 0 leaves it out.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
        throw windowsError(GetLastError(), "Parse URL");
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        throw windowsError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "Parse URL");
    if (parts.lpszHostName == nullptr ||
        !isPlausibleHost({parts.lpszHostName, parts.dwHostNameLength}))
        throw windowsError(ERROR_WINHTTP_INVALID_URL, "Parse URL");

    HttpUrl split;
    split.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    split.host = narrowOf({parts.lpszHostName, parts.dwHostNameLength});
    split.hostAsWritten = split.host;  // WinHTTP keeps the host as spelled
    split.port = parts.nPort;
    std::wstring target(parts.lpszUrlPath != nullptr ? parts.lpszUrlPath : L"",
                        parts.dwUrlPathLength);
    std::wstring_view extra(parts.lpszExtraInfo != nullptr ? parts.lpszExtraInfo : L"",
                            parts.dwExtraInfoLength);
    // The extra information runs to the end of the URL; a fragment never leaves the client.
    target += extra.substr(0, extra.find(L'#'));
    if (target.empty())
        target = L"/";
    split.target = narrowOf(target);
    // Credentials in the URL never travel and are never shown.
    split.requestUrl = std::string(url.substr(0, url.find('#')));
    const std::size_t authority = split.requestUrl.find("://") + 3;
    const std::size_t end = split.requestUrl.find_first_of("/?", authority);
    const std::size_t at = split.requestUrl.rfind('@', end == std::string::npos ? end : end - 1);
    if (at != std::string::npos && at >= authority)
        split.requestUrl.erase(authority, at + 1 - authority);
    return split;
}

struct HttpTransport::Handle {
    InternetHandle session;                               // closed last
    std::map<ConnectionKey, InternetHandle> connections;  // one per host, port and scheme
    std::array<char, kBodyBlockSize> buffer;
};

HttpTransport::HttpTransport() : handle_(std::make_unique<Handle>()) {
    Handle& h = *handle_;
    h.session = InternetHandle(WinHttpOpen(L"Tellur Installer", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h.session)
        throw windowsError(GetLastError(), "Open HTTP session");
    if (!WinHttpSetTimeouts(h.session.get(), kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                            kReceiveTimeoutMs))
        throw windowsError(GetLastError(), "Set HTTP timeouts");
    // Systems whose WinHTTP knows no HTTP/2 refuse this and still work.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(h.session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                     sizeof protocols);
    // Only to name the reason when a certificate is refused; nothing depends on it.
    WinHttpSetStatusCallback(h.session.get(), onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
}

// Each transport keeps a WinHTTP session of its own, so transports beside one another use
// connections of their own: parallel fetches stay on several connections here.
HttpTransport::HttpTransport(HttpTransport& /*beside*/) : HttpTransport() {}

HttpTransport::~HttpTransport() = default;

bool HttpTransport::multiplexes() const {
    return false;
}

HttpExchange HttpTransport::get(const HttpRequest& httpRequest, HttpResponseSink& sink) {
    const HttpUrl& url = httpRequest.url;
    // WinHTTP never sends a request twice by itself, so nothing is resent here: a dead
    // kept-alive connection fails the exchange, and the caller decides about a new attempt.
    Handle& h = *handle_;
    const ConnectionKey key{wideOf(url.host, "Connect"), url.port, url.secure};
    if (httpRequest.connection == HttpRequest::Connection::fresh)
        h.connections.erase(key);

    HttpExchange exchange;
    auto connection = h.connections.find(key);
    exchange.reusedConnection = connection != h.connections.end();
    if (!exchange.reusedConnection) {
        InternetHandle opened(WinHttpConnect(h.session.get(), key.host.c_str(), key.port, 0));
        if (!opened) {
            exchange.ending = HttpExchange::Ending::failed;
            exchange.error = errorCode(GetLastError());
            exchange.couldNotConnect = true;
            return exchange;
        }
        connection = h.connections.emplace(key, std::move(opened)).first;
    }

    const std::wstring target = wideOf(url.target, "Open download request");
    InternetHandle request(WinHttpOpenRequest(
        connection->second.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        throw windowsError(GetLastError(), "Open download request");
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects,
                          sizeof redirects))
        throw windowsError(GetLastError(), "Disable HTTP redirects");
    // A proxy has no business with this machine's own server, whatever the settings say.
    if (isLoopbackAddress(url.host)) {
        WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct))
            throw windowsError(GetLastError(), "Open download request");
    }

    DWORD certificateFlags = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&certificateFlags);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    const std::wstring headers = requestHeaders(httpRequest);
    const bool answered =
        WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                           WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        WinHttpReceiveResponse(request.get(), nullptr);
    if (!answered) {
        const DWORD error = GetLastError();
        request.reset();
        h.connections.erase(key);  // the connection failed: it leaves the cache
        exchange.ending = HttpExchange::Ending::failed;
        exchange.error = errorCode(error);
        exchange.couldNotConnect =
            error == ERROR_WINHTTP_CANNOT_CONNECT || error == ERROR_WINHTTP_NAME_NOT_RESOLVED;
        if (error == ERROR_WINHTTP_SECURE_FAILURE)
            exchange.errorDetail = certificateProblems(certificateFlags);
        return exchange;
    }

    HttpResponseHead head;
    head.status = queryHeader(request.get(), WINHTTP_QUERY_STATUS_CODE);
    head.contentLength = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    head.retryAfter = queryHeader(request.get(), WINHTTP_QUERY_RETRY_AFTER);
    head.etag = queryHeader(request.get(), WINHTTP_QUERY_ETAG);
    head.lastModified = queryHeader(request.get(), WINHTTP_QUERY_LAST_MODIFIED);
    head.date = queryHeader(request.get(), WINHTTP_QUERY_DATE);
    head.contentRange = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_RANGE);
    head.contentEncoding = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_ENCODING);
    head.location = queryHeader(request.get(), WINHTTP_QUERY_LOCATION, kLocationBufferBytes);
    exchange.headArrived = true;
    if (!sink.onHead(head)) {
        dropShortBody(request.get(), head.contentLength, h.buffer);
        exchange.ending = HttpExchange::Ending::bodyDeclined;
        return exchange;
    }

    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), h.buffer.data(), kBodyBlockSize, &read)) {
            exchange.ending = HttpExchange::Ending::failed;
            exchange.error = errorCode(GetLastError());
            return exchange;
        }
        if (read == 0)
            break;
        sink.onBody(std::string_view(h.buffer.data(), read), 0);
    }
    exchange.ending = HttpExchange::Ending::complete;
    return exchange;
}

}  // namespace tl::installer
