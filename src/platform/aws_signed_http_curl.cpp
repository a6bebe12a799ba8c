#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/aws_signed_http.h"
#include "platform/errors.h"
#include "platform/sha256.h"

namespace tl::installer {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStalledTransferSeconds = 60;

struct Exchange {
    const AwsRequest* request = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t left = 0;    // bytes of the body still to send
    std::size_t memoryAt = 0;  // where in request->body the next block starts
    bool readFailed = false;
    AwsResponse response;
};

std::size_t onBodyRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t wanted = size * count;
    if (exchange.left < wanted)
        wanted = static_cast<std::size_t>(exchange.left);
    if (wanted == 0)
        return 0;
    if (exchange.file != nullptr) {
        const std::size_t got = std::fread(buffer, 1, wanted, exchange.file);
        if (got != wanted) {
            exchange.readFailed = true;
            return CURL_READFUNC_ABORT;
        }
    } else {
        exchange.request->body.copy(buffer, wanted, exchange.memoryAt);
        exchange.memoryAt += wanted;
    }
    exchange.left -= wanted;
    return wanted;
}

std::size_t onBodyWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    exchange.response.body.append(data, size * count);
    return size * count;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {  // every header block, 100 Continue too, starts anew
        exchange.response.headers.clear();
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return line.size();
    std::string name = line.substr(0, colon);
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    exchange.response.headers[name] = value;
    return line.size();
}

std::string payloadHash(const AwsRequest& request) {
    if (request.file)
        return "UNSIGNED-PAYLOAD";  // the file is streamed; TLS and the size guard it
    return sha256Hex(request.body);
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One handle per thread, so that requests one after another reuse the connection.
CURL* threadHandle() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        throw curlError(initialised, "Open HTTP session");
    thread_local std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw curlError(CURLE_OUT_OF_MEMORY, "Open HTTP session");
    curl_easy_reset(handle.get());
    return handle.get();
}

}  // namespace

AwsResponse sendAwsRequest(const AwsRequest& request, const AwsSigningKey& key) {
    const std::string what = request.method + " " + request.url;
    CURL* curl = threadHandle();
    Exchange exchange;
    exchange.request = &request;

    std::unique_ptr<std::FILE, FileCloser> file;
    if (request.file) {
        file.reset(std::fopen(request.file->file.c_str(), "rb"));
        if (!file || ::fseeko(file.get(), static_cast<off_t>(request.file->offset), SEEK_SET) != 0)
            throw std::runtime_error("cannot read " + request.file->file.string());
        exchange.file = file.get();
        exchange.left = request.file->length;
    } else {
        exchange.left = request.body.size();
    }

    std::vector<std::string> lines = request.headers;
    lines.push_back("x-amz-content-sha256: " + payloadHash(request));
    if (!key.sessionToken.empty())
        lines.push_back("x-amz-security-token: " + key.sessionToken);
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw curlError(CURLE_OUT_OF_MEMORY, what);
        }
        list = grown;
    }
    const std::unique_ptr<curl_slist, ListDeleter> headers(list);

    const std::string provider = "aws:amz:" + key.region + ":" + key.service;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, key.accessKeyId.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, key.secretAccessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStalledTransferSeconds);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    if (request.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onBodyRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.left));
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode result = curl_easy_perform(curl);
    if (exchange.readFailed)
        throw std::runtime_error("cannot read " + request.file->file.string() +
                                 " while sending it");
    if (result != CURLE_OK)
        throw curlError(result, what);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    return std::move(exchange.response);
}

}  // namespace tl::installer
