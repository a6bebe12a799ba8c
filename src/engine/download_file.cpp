#include "engine/download_file.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/block_hand_off.h"
#include "engine/block_writer.h"
#include "engine/http_date.h"
#include "engine/http_session_state.h"
#include "engine/shown_url.h"
#include "engine/zstd_decompress.h"
#include "platform/http.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

using std::chrono::milliseconds;

constexpr unsigned kMostBusyRetries = 8;
constexpr unsigned kMostRedirects = 5;
// Continuations of one download after cuts, each of which brought more bytes.
constexpr unsigned kMostContinuations = 32;
constexpr milliseconds kLongestBusyWait{60000};
constexpr milliseconds kSleepSlice{250};
constexpr std::uint64_t kOwnDecompressionThreadFrom = 1u << 20;

// Status codes and lengths: a non-empty run of decimal digits that fits in 64 bits.
std::uint64_t parseDecimal(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error("Invalid HTTP length");
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMost - digit) / 10)
            throw std::out_of_range("stoull argument out of range");
        value = value * 10 + digit;
    }
    return value;
}

void throwIfCancelled(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
        throw DownloadCancelled();
}

void sleepInSlices(milliseconds wait, const std::atomic<bool>* cancel) {
    for (milliseconds slept{0}; slept < wait; slept += kSleepSlice) {
        throwIfCancelled(cancel);
        std::this_thread::sleep_for(kSleepSlice);
    }
}

SequentialFile::WriteBack writeBackOf(const DownloadWriting& writing) {
    return writing.writeBackEarly ? SequentialFile::WriteBack::early
                                  : SequentialFile::WriteBack::none;
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The body is asked for as it is stored; one that comes transformed would be judged as the
// wrong bytes ("Missing manifest signature", a digest mismatch) instead of for what it is.
void refuseEncoded(const HttpResponseHead& head) {
    const std::string encoding = lowerCase(head.contentEncoding);
    if (!encoding.empty() && encoding != "identity")
        throw std::runtime_error("Download refused: Content-Encoding " + head.contentEncoding);
}

// "bytes first-last/total" of a 206, total possibly "*".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (text.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    text.remove_prefix(kUnit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const std::string_view first = text.substr(0, dash);
    const std::string_view last = text.substr(dash + 1, slash - dash - 1);
    const std::string_view total = text.substr(slash + 1);
    if (!isDigits(first) || !isDigits(last) || first.size() > 19 || last.size() > 19)
        return std::nullopt;
    ContentRange range{parseDecimal(first), parseDecimal(last), std::nullopt};
    if (total != "*") {
        if (!isDigits(total) || total.size() > 19)
            return std::nullopt;
        range.total = parseDecimal(total);
    }
    if (range.last < range.first)
        return std::nullopt;
    return range;
}

// What identifies the body, when it may be sent back to ask whether the body changed. A
// Last-Modified date within the second the server answered is weak (the body may change
// again within that second and keep the date), and a server such as nginx makes its ETag
// from the same date and the size: both are then dropped, and nothing is asked next time.
DocumentValidators trustworthyValidators(const HttpResponseHead& head) {
    if (head.lastModified.empty())
        return {head.etag, {}};
    const auto modified = parseHttpDate(head.lastModified);
    const auto answered = parseHttpDate(head.date);
    if (!modified || !answered || *answered - *modified < std::chrono::seconds(1))
        return {};
    return {head.etag, head.lastModified};
}

constexpr std::size_t kKeptBlockSize = 64u << 10;

// Where the bytes of the body go: the file as it is, or what it decompresses to.
class BodyFile {
  public:
    BodyFile(const std::filesystem::path& destination, const DownloadWriting& writing)
        : destination_(destination), writing_(writing) {
        make();
    }

    void create(std::optional<std::uint64_t> expected) {
        if (kept_ && !kept_->create(*writing_.keepBody, expected))
            throw std::runtime_error("Cannot open partial download: " + pathText());
        if (unpacked_) {
            unpacked_->create(destination_);
            return;
        }
        if (!file_->create(destination_, expected))
            throw std::runtime_error("Cannot open partial download: " + pathText());
    }

    // Starts the file again from nothing.
    void restart(std::optional<std::uint64_t> expected) {
        handOff_.reset();
        unpacked_.reset();
        file_.reset();
        kept_.reset();
        make();
        create(expected);
    }

    void append(std::string_view block) {
        if (kept_) {
            kept_->append(block);
            if (kept_->failed())
                throw std::runtime_error("Write failed for partial download: " + pathText());
        }
        if (handOff_) {
            handOff_->append(block);
            return;
        }
        if (unpacked_) {
            unpacked_->append(block);
            return;
        }
        file_->append(block);
        if (file_->failed())
            throw std::runtime_error("Write failed for partial download: " + pathText());
    }

    // The digest is of every byte written since the file was created.
    DownloadedFile finish(std::uint64_t received) {
        if (kept_ && kept_->finish() != BlockWriter::Outcome::written)
            throw std::runtime_error("Write failed for partial download: " + pathText());
        if (unpacked_) {
            if (handOff_)
                handOff_->finish();
            return {received, unpacked_->finish()};
        }
        switch (file_->finish()) {
            case BlockWriter::Outcome::written:
                break;
            case BlockWriter::Outcome::writeFailed:
                throw std::runtime_error("Write failed for partial download: " + pathText());
            case BlockWriter::Outcome::closeFailed:
                throw std::runtime_error("Could not close partial download: " + pathText());
        }
        return {file_->size(), file_->sha256()};
    }

  private:
    std::string pathText() const { return toNarrow(destination_.native()); }

    void make() {
        // A packed body kept beside its unpacking is only written, and a decoder with its
        // window runs beside it: small blocks keep the two below the peak of the streams.
        if (writing_.keepBody != nullptr)
            kept_ = std::make_unique<BlockWriter>(BlockWriter::Hashing::none,
                                                  SequentialFile::WriteBack::none, kKeptBlockSize);
        if (writing_.unpackedSize) {
            unpacked_ = std::make_unique<ZstdFileWriter>(*writing_.unpackedSize,
                                                         writeBackOf(writing_), writing_.mostBytes);
            // A large body is decompressed on a thread of its own while the rest arrives.
            if (writing_.decoding == DownloadWriting::Decoding::ownThreadWhenLarge &&
                writing_.mostBytes && *writing_.mostBytes >= kOwnDecompressionThreadFrom) {
                handOff_ = std::make_unique<BlockHandOff>(
                    [this](std::string_view packed) { unpacked_->append(packed); });
            }
            return;
        }
        file_ = std::make_unique<BlockWriter>(
            writing_.hash ? BlockWriter::Hashing::sha256 : BlockWriter::Hashing::none,
            writeBackOf(writing_));
    }

    const std::filesystem::path& destination_;
    const DownloadWriting& writing_;
    std::unique_ptr<BlockWriter> file_;
    std::unique_ptr<ZstdFileWriter> unpacked_;
    std::unique_ptr<BlockHandOff> handOff_;  // after unpacked_, which it feeds: stopped first
    std::unique_ptr<BlockWriter> kept_;
};

// One download over all its attempts: judges the head of each answer and writes the body of a
// 200, or of a 206 that continues the file exactly where it stands, into the destination,
// which it opens only at the first 200.
class Transfer : public HttpResponseSink {
  public:
    Transfer(const std::filesystem::path& destination, const DownloadWriting& writing)
        : destination_(destination), writing_(writing) {
        if (writing.begun != nullptr) {
            std::error_code error;
            const auto size = std::filesystem::file_size(writing.begun->file, error);
            if (!error && size > 0) {
                begunBytes_ = size;
                received_ = size;
                validator_ = writing.begun->validator;
            }
        }
    }

    // The first attempt continues what an earlier run began.
    bool continuesBegun() const { return begunBytes_ > 0; }

    // Every attempt but a continuation asks for the whole body.
    void beginAttempt(bool continuing) {
        rangeFrom_ = continuing ? std::optional<std::uint64_t>(received_) : std::nullopt;
        status_ = 0;
        retryAfter_.clear();
        location_.clear();
        attemptBytes_ = 0;
        rangeMismatch_ = false;
    }
    std::optional<std::uint64_t> rangeFrom() const { return rangeFrom_; }
    const std::string& validator() const { return validator_; }

    bool onHead(const HttpResponseHead& head) override {
        status_ = withUrl([&] { return parseDecimal(head.status); });
        std::optional<std::uint64_t> length;
        if (!head.contentLength.empty())
            length = withUrl([&] { return parseDecimal(head.contentLength); });
        retryAfter_ = head.retryAfter;
        location_ = head.location;
        validators_ = trustworthyValidators(head);
        if (status_ == 200)
            return takeWhole(head, length);
        if (status_ == 206 && rangeFrom_)
            return takeContinuation(head, length);
        return false;
    }

    void onBody(std::string_view block, std::uint64_t excess) override {
        throwIfCancelled(writing_.cancel);
        received_ += block.size() + excess;
        attemptBytes_ += block.size();
        if (expected_ && received_ > *expected_)
            throw std::runtime_error("Oversized download: " + shownUrl_);
        if (writing_.mostBytes && received_ > *writing_.mostBytes)
            throw DownloadTooLarge();
        body_->append(block);
        if (writing_.record != nullptr)
            writing_.record->bytes = received_;
    }

    // The body is all there: as long as stated, or without a stated length ended by the
    // server.
    bool isWhole() const { return !expected_ || received_ == *expected_; }
    bool madeProgress() const { return attemptBytes_ > 0; }
    // A range answer that does not continue the file: the next attempt starts from zero.
    bool rangeMismatch() const { return rangeMismatch_; }
    // Continuing is safe when the server can say whether the file is still the one begun, or
    // when the bytes are judged by their digest in the end.
    bool mayContinue() const {
        return !validator_.empty() || writing_.hash || writing_.unpackedSize.has_value();
    }

    DownloadedFile finish() {
        DownloadedFile done = body_->finish(received_);
        if (expected_ && received_ != *expected_)
            throw DownloadIncomplete(shownUrl_);
        return done;
    }

    // A length that is no number names the URL it came from; the exception keeps its type.
    template <typename Read>
    std::uint64_t withUrl(Read read) const {
        try {
            return read();
        } catch (const std::out_of_range& failure) {
            throw std::out_of_range(std::string(failure.what()) + ": " + shownUrl_);
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(std::string(failure.what()) + ": " + shownUrl_);
        }
    }

    // The URL the next answers come from, as messages show it.
    void setShownUrl(std::string url) { shownUrl_ = std::move(url); }

    std::uint64_t status() const { return status_; }
    const std::string& retryAfter() const { return retryAfter_; }
    const std::string& location() const { return location_; }
    const DocumentValidators& validators() const { return validators_; }

  private:
    bool takeWhole(const HttpResponseHead& head, std::optional<std::uint64_t> length) {
        refuseEncoded(head);
        if (length && writing_.mostBytes && *length > *writing_.mostBytes)
            throw DownloadTooLarge();
        expected_ = length;
        // A strong ETag, else the date, tells in an If-Range whether the file is the same.
        validator_ =
            !head.etag.empty() && head.etag.rfind("W/", 0) != 0 ? head.etag : head.lastModified;
        received_ = 0;
        begunBytes_ = 0;
        if (writing_.record != nullptr)
            *writing_.record = {validator_, 0};
        if (body_) {
            body_->restart(expected_);  // the answer to a range, or after a mismatch: all again
        } else {
            body_ = std::make_unique<BodyFile>(destination_, writing_);
            body_->create(expected_);
        }
        return true;
    }

    bool takeContinuation(const HttpResponseHead& head, std::optional<std::uint64_t> length) {
        refuseEncoded(head);
        const auto range = parseContentRange(head.contentRange);
        const bool continues = range && range->first == received_ &&
                               (!length || *length == range->last - range->first + 1) &&
                               (!range->total || !expected_ || *range->total == *expected_) &&
                               (!range->total || range->last + 1 == *range->total);
        if (!continues) {
            rangeMismatch_ = true;
            return false;
        }
        if (!expected_ && range->total)
            expected_ = range->total;
        if (!body_) {
            // What an earlier run received comes first, judged with the rest.
            body_ = std::make_unique<BodyFile>(destination_, writing_);
            body_->create(expected_);
            appendBegun();
        }
        if (writing_.record != nullptr)
            *writing_.record = {validator_, received_};
        return true;
    }

    void appendBegun() {
        std::ifstream begun(writing_.begun->file, std::ios::binary);
        std::vector<char> buffer(1u << 20);
        std::uint64_t left = begunBytes_;
        while (left > 0 && begun) {
            begun.read(buffer.data(),
                       static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
            const auto got = static_cast<std::size_t>(begun.gcount());
            if (got == 0)
                break;
            body_->append(std::string_view(buffer.data(), got));
            left -= got;
        }
        if (left != 0)
            throw std::runtime_error("Cannot read the partial download");
    }

    const std::filesystem::path& destination_;
    const DownloadWriting& writing_;
    std::unique_ptr<BodyFile> body_;
    std::uint64_t received_ = 0;  // of the whole body
    std::optional<std::uint64_t> expected_;
    std::string validator_;
    std::uint64_t begunBytes_ = 0;  // of an earlier run, not yet in the destination

    std::optional<std::uint64_t> rangeFrom_;
    std::uint64_t status_ = 0;
    std::string retryAfter_;
    std::string location_;
    DocumentValidators validators_;
    std::string shownUrl_;
    std::uint64_t attemptBytes_ = 0;
    bool rangeMismatch_ = false;
};

bool isLoopbackUrl(const HttpUrl& url) {
    // The transport reads other spellings of an address ("127.1") as the usual one; the
    // loopback address is the nine characters 127.0.0.1 alone.
    return url.host == "127.0.0.1" && url.hostAsWritten == "127.0.0.1";
}

bool isRedirect(std::uint64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location as the absolute URL it names, relative to the URL that was asked for.
std::string resolveLocation(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos &&
        location.find("://") < location.find_first_of("/?#"))
        return location;
    const std::size_t schemeEnd = base.find("://");
    if (location.rfind("//", 0) == 0)
        return base.substr(0, schemeEnd + 1) + location;
    const std::size_t pathStart = base.find('/', schemeEnd + 3);
    const std::string origin = base.substr(0, pathStart);
    if (location.rfind('/', 0) == 0)
        return origin + location;
    std::string directory = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    directory = directory.substr(0, directory.find_first_of("?#"));
    directory = directory.substr(0, directory.rfind('/') + 1);
    return origin + directory + location;
}

// A Location as it may be shown: without credentials, and not endless.
std::string shownLocation(const std::string& location) {
    constexpr std::size_t kMostShown = 200;
    std::string shown;
    try {
        shown = splitHttpUrl(location).requestUrl;
    } catch (const std::exception&) {
        // No URL this transport takes, but it may still carry credentials before its host.
        shown = location;
        const auto scheme = shown.find("://");
        const auto authority = scheme == std::string::npos ? 0 : scheme + 3;
        const auto end = shown.find_first_of("/?#", authority);
        const auto at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        if (at != std::string::npos && at >= authority)
            shown.erase(authority, at + 1 - authority);
    }
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown.size() > kMostShown ? shown.substr(0, kMostShown) + "..." : shown;
}

// Counts a transfer among those running while it runs.
class CrowdMember {
  public:
    explicit CrowdMember(TransferCrowd* crowd) : crowd_(crowd) {
        if (crowd_ != nullptr)
            crowd_->running.fetch_add(1);
    }
    ~CrowdMember() {
        if (crowd_ != nullptr)
            crowd_->running.fetch_sub(1);
    }
    CrowdMember(const CrowdMember&) = delete;
    CrowdMember& operator=(const CrowdMember&) = delete;

    bool shouldGiveWay() const {
        return crowd_ != nullptr && crowd_->pool.load() > 1 &&
               (crowd_->running.load() > 1 || crowd_->served.load());
    }

  private:
    TransferCrowd* crowd_;
};

// The step's own text first, then what the transport said and which proxy said it.
[[noreturn]] void throwProxyFailure(HttpExchange exchange, const std::string& shown) {
    std::string detail = exchange.errorDetail;
    if (!detail.empty())
        detail += "; ";
    detail += "proxy " + exchange.proxy;
    if (exchange.proxyStatus == 407)
        detail += " asks for credentials";
    else if (exchange.proxyStatus != 0)
        detail += " refused the tunnel";
    exchange.errorDetail = detail;
    throw HttpTransportError(
        exchange, exchange.couldNotConnect ? "Connect" : "Receive download response", shown);
}

// The finished body with the validators of the answer that brought it.
DownloadedFile finished(Transfer& transfer) {
    DownloadedFile file = transfer.finish();
    file.validators = transfer.validators();
    return file;
}

}  // namespace

milliseconds busyRetryWait(unsigned retries, std::string_view retryAfter) {
    milliseconds wait{1000LL << std::min(retries, 5u)};
    if (!retryAfter.empty() && retryAfter.size() <= 3 &&
        std::all_of(retryAfter.begin(), retryAfter.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        wait = milliseconds{std::stoul(std::string(retryAfter)) * 1000};
    return std::min(wait, kLongestBusyWait);
}

DownloadedFile downloadFile(HttpSession& session, const NativeString& url,
                            const std::filesystem::path& destination,
                            const DownloadWriting& writing) {
    HttpUrl split = splitHttpUrl(toNarrow(url));
    std::string shown = shownUrl(toNarrow(url));
    if (!split.secure && !isLoopbackUrl(split))
        throw std::runtime_error("Download requires HTTPS or loopback HTTP: " + shown);

    HttpTransport& transport = session.state().transport;
    CrowdMember member(writing.crowd);
    Transfer transfer(destination, writing);
    unsigned busyRetries = 0;
    unsigned redirects = 0;
    unsigned continuations = 0;
    bool continuing = transfer.continuesBegun();
    bool reconnected = false;
    bool freshConnection = false;
    for (;;) {
        throwIfCancelled(writing.cancel);
        transfer.beginAttempt(continuing);
        transfer.setShownUrl(shown);
        const HttpExchange exchange = transport.get(
            {.url = split,
             .caching = writing.caching,
             .resend = reconnected ? HttpRequest::Resend::refused : HttpRequest::Resend::allowed,
             .connection =
                 freshConnection ? HttpRequest::Connection::fresh : HttpRequest::Connection::reuse,
             .rangeFrom = transfer.rangeFrom(),
             .ifRange = transfer.rangeFrom() ? transfer.validator() : std::string(),
             .ifNoneMatch = writing.unlessUnchanged ? writing.unlessUnchanged->etag : std::string(),
             .ifModifiedSince =
                 writing.unlessUnchanged ? writing.unlessUnchanged->lastModified : std::string()},
            transfer);
        freshConnection = false;
        if (exchange.resent)
            reconnected = true;

        if (exchange.ending == HttpExchange::Ending::failed && !exchange.headArrived) {
            if (exchange.lengthRefused)
                throw std::runtime_error("Invalid HTTP length: " + shown);
            // A request the transport sent again after a dead kept-alive connection failed on
            // the new connection it made for it: a hosting that resets a connection beyond its
            // limit often resets the kept-alive one of the same moment too.
            const bool newConnectionFailed = !exchange.reusedConnection || exchange.resent;
            const bool limited =
                exchange.couldNotConnect || exchange.proxyStatus != 0 || newConnectionFailed;
            if (limited && member.shouldGiveWay())
                throw ConnectionLimited();
            if (exchange.proxyFailed)
                throwProxyFailure(exchange, shown);
            if (exchange.couldNotConnect)
                throw HttpTransportError(exchange, "Connect", shown);
            if (exchange.reusedConnection && !reconnected) {
                reconnected = true;
                freshConnection = true;
                continue;
            }
            throw HttpTransportError(exchange, "Receive download response", shown);
        }

        const std::uint64_t status = transfer.status();
        if (status == 200 || (status == 206 && transfer.rangeFrom() && !transfer.rangeMismatch())) {
            if (exchange.ending != HttpExchange::Ending::failed && transfer.isWhole())
                return finished(transfer);
            // Cut short: continued on a new connection while every attempt brings more.
            if (transfer.madeProgress() && transfer.mayContinue() &&
                continuations < kMostContinuations) {
                ++continuations;
                continuing = true;
                freshConnection = true;
                continue;
            }
            if (exchange.ending == HttpExchange::Ending::failed)
                throw HttpTransportError(exchange, "Read download", shown);
            return finished(transfer);
        }
        if (status == 304 && writing.unlessUnchanged != nullptr)
            return DownloadedFile{.notModified = true};
        if (transfer.rangeMismatch() && continuations < kMostContinuations) {
            ++continuations;
            continuing = false;  // the next answer's 200 starts the file again
            continue;
        }
        if (status == 429 || status == 503) {
            if (member.shouldGiveWay())
                throw ConnectionLimited();
            if (busyRetries < kMostBusyRetries) {
                const milliseconds wait = busyRetryWait(busyRetries, transfer.retryAfter());
                ++busyRetries;
                sleepInSlices(wait, writing.cancel);
                continue;
            }
        }
        if (isRedirect(status) && !transfer.location().empty()) {
            const std::string target = resolveLocation(split.requestUrl, transfer.location());
            std::optional<HttpUrl> next;
            try {
                next = splitHttpUrl(target);
            } catch (const std::exception&) {
            }
            const bool allowed = next && (split.secure ? next->secure : isLoopbackUrl(*next)) &&
                                 (next->secure || isLoopbackUrl(*next));
            if (!allowed)
                throw HttpStatusError(static_cast<int>(status), shown,
                                      "Location refused: " + shownLocation(target));
            if (redirects == kMostRedirects)
                throw HttpStatusError(static_cast<int>(status), shown,
                                      "more than " + std::to_string(kMostRedirects) +
                                          " redirects, last Location: " + shownLocation(target));
            ++redirects;
            split = std::move(*next);
            shown = shownUrl(split.requestUrl);
            continue;
        }
        if (status == 401 || status == 403)
            throw HttpAccessDenied(static_cast<int>(status),
                                   withDetail("Access denied by the Tellur server.", shown));
        if (status == 407)
            throw HttpStatusError(407, shown,
                                  exchange.proxy.empty()
                                      ? "the proxy asks for credentials"
                                      : "proxy " + exchange.proxy + " asks for credentials");
        throw HttpStatusError(static_cast<int>(status), shown);
    }
}

}  // namespace tl::installer
