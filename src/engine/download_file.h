#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/http_session.h"
#include "platform/http.h"
#include "platform/native_text.h"

namespace tl::installer {

// What a server said identifies one version of a document: sent back, it lets the server
// answer "not modified" instead of the document.
struct DocumentValidators {
    std::string etag;          // the ETag as sent, quotes included; empty when none came
    std::string lastModified;  // the Last-Modified date as sent; empty when none came
    bool empty() const { return etag.empty() && lastModified.empty(); }
};

// The transfers of one install that run side by side. A transfer that meets a sign of a
// connection limit (a new connection refused or reset before any answer, a tunnel the proxy
// refuses, a busy answer) gives way with ConnectionLimited instead of waiting or failing, as
// long as the pool has more than one connection and the hosting has shown that it serves
// (another transfer runs, or one has succeeded); with one connection left the usual rules
// hold.
struct TransferCrowd {
    std::atomic<unsigned> running{0};
    std::atomic<bool> served{false};
    std::atomic<std::size_t> pool{1};
};

struct ConnectionLimited : std::runtime_error {
    ConnectionLimited() : std::runtime_error("The release server refused another connection") {}
};

// A body begun by an earlier run: its first bytes, and the validator (ETag or date) of the
// answer that brought them, empty when it gave none.
struct BodyBegun {
    std::filesystem::path file;
    std::string validator;
};

// What a download has of its body so far, kept up to date while it runs, so that a later run
// can continue it.
struct BodyRecord {
    std::string validator;
    std::uint64_t bytes = 0;
};

// How the body is asked for and how it reaches its file.
struct DownloadWriting {
    HttpCaching caching = HttpCaching::allowed;
    bool hash = false;  // compute the SHA-256 of the body while it is written
    // The file is kept: its write-back to the disk starts while it arrives.
    bool writeBackEarly = false;
    // Set by another thread: the download stops at its next block or wait with
    // DownloadCancelled.
    const std::atomic<bool>* cancel = nullptr;
    // The most the body may hold, known from the manifest: a longer one is refused with
    // DownloadTooLarge before more than this is written.
    std::optional<std::uint64_t> mostBytes;
    // The body is Zstandard data: the file gets what it decompresses to, as it arrives, and
    // that must be exactly this many bytes (the errors of decompressZstdFile). Always hashed.
    std::optional<std::uint64_t> unpackedSize;
    // Where such a body is decompressed: a large one on a thread of its own by default, so
    // that receiving and decompressing overlap.
    enum class Decoding { ownThreadWhenLarge, asItArrives };
    Decoding decoding = Decoding::ownThreadWhenLarge;
    TransferCrowd* crowd = nullptr;
    // Continue this body instead of asking for all of it; its bytes are judged with the rest.
    const BodyBegun* begun = nullptr;
    // The body also goes into this file as it arrives (a compressed body is unpacked on the
    // way into the destination), so that a later run can continue it.
    const std::filesystem::path* keepBody = nullptr;
    BodyRecord* record = nullptr;
    // Asks for the body only if it differs from the copy these validators name
    // (If-None-Match, If-Modified-Since): a 304 then ends the download with `notModified`
    // and leaves the destination alone.
    const DocumentValidators* unlessUnchanged = nullptr;
};

struct DownloadedFile {
    std::uint64_t size = 0;         // body bytes received (written, unless unpacked)
    std::string sha256;             // of exactly the bytes written, when hashed
    bool notModified = false;       // the server answered 304 to `unlessUnchanged`
    DocumentValidators validators;  // those of the body that arrived
};

struct DownloadCancelled : std::runtime_error {
    DownloadCancelled() : std::runtime_error("Download cancelled") {}
};

// The body ended before the length it stated.
struct DownloadIncomplete : std::runtime_error {
    explicit DownloadIncomplete(const std::string& shownUrl = {})
        : std::runtime_error(shownUrl.empty() ? std::string("Incomplete download")
                                              : "Incomplete download: " + shownUrl) {}
};

struct DownloadTooLarge : std::runtime_error {
    DownloadTooLarge() : std::runtime_error("Oversized download") {}
};

// Fetches `url` with a plain GET into `destination`, which is only opened once a 200 has
// arrived. HTTPS to any host, plain HTTP only to 127.0.0.1; redirects are followed a few
// times, from HTTPS to HTTPS and from the loopback address to itself. A body cut short after
// some bytes is continued with a range request where that is safe: when the server gave a
// validator for If-Range, or when the bytes are judged by their digest (`hash`,
// `unpackedSize`).
DownloadedFile downloadFile(HttpSession& session, const NativeString& url,
                            const std::filesystem::path& destination,
                            const DownloadWriting& writing = {});

// The pause before the next attempt after the `retries`-th busy answer (0-based), from the
// backoff or from a Retry-After of one to three digits; at most 60 s.
std::chrono::milliseconds busyRetryWait(unsigned retries, std::string_view retryAfter);

}  // namespace tl::installer
