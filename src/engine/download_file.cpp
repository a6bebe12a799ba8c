#include "engine/download_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/block_hand_off.h"
#include "engine/block_writer.h"
#include "engine/http_date.h"
#include "engine/http_session_state.h"
#include "engine/zstd_decompress.h"
#include "platform/http.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

using std::chrono::milliseconds;

constexpr unsigned kMostBusyRetries = 8;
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

// Judges the head of one answer and writes the body of a 200 into the destination, which it
// opens only then, as it is or decompressed.
class DestinationSink : public HttpResponseSink {
  public:
    DestinationSink(const std::filesystem::path& destination, const DownloadWriting& writing)
        : destination_(destination),
          writing_(writing),
          file_(writing.hash ? BlockWriter::Hashing::sha256 : BlockWriter::Hashing::none,
                writeBackOf(writing)) {
        if (writing.unpackedSize) {
            unpacked_ =
                std::make_unique<ZstdFileWriter>(*writing.unpackedSize, writeBackOf(writing));
            // A large body is decompressed on a thread of its own while the rest arrives.
            if (writing.mostBytes && *writing.mostBytes >= kOwnDecompressionThreadFrom) {
                handOff_ = std::make_unique<BlockHandOff>(
                    [this](std::string_view packed) { unpacked_->append(packed); });
            }
        }
    }

    bool onHead(const HttpResponseHead& head) override {
        status_ = parseDecimal(head.status);
        if (!head.contentLength.empty())
            expected_ = parseDecimal(head.contentLength);
        retryAfter_ = head.retryAfter;
        validators_ = trustworthyValidators(head);
        if (status_ != 200)
            return false;
        if (expected_ && writing_.mostBytes && *expected_ > *writing_.mostBytes)
            throw DownloadTooLarge();
        if (unpacked_) {
            unpacked_->create(destination_);
            return true;
        }
        if (!file_.create(destination_, expected_))
            throw std::runtime_error("Cannot open partial download");
        return true;
    }

    void onBody(std::string_view block, std::uint64_t excess) override {
        throwIfCancelled(writing_.cancel);
        received_ += block.size() + excess;
        if (expected_ && received_ > *expected_)
            throw std::runtime_error("Oversized download");
        if (writing_.mostBytes && received_ > *writing_.mostBytes)
            throw DownloadTooLarge();
        if (handOff_) {
            handOff_->append(block);
            return;
        }
        if (unpacked_) {
            unpacked_->append(block);
            return;
        }
        file_.append(block);
        if (file_.failed())
            throw std::runtime_error("Write failed for partial download");
    }

    DownloadedFile finish() {
        if (unpacked_) {
            if (handOff_)
                handOff_->finish();
            std::string digest = unpacked_->finish();
            if (expected_ && received_ != *expected_)
                throw std::runtime_error("Incomplete download");
            return {received_, std::move(digest)};
        }
        switch (file_.finish()) {
            case BlockWriter::Outcome::written:
                break;
            case BlockWriter::Outcome::writeFailed:
                throw std::runtime_error("Write failed for partial download");
            case BlockWriter::Outcome::closeFailed:
                throw std::runtime_error("Could not close partial download");
        }
        if (expected_ && received_ != *expected_)
            throw std::runtime_error("Incomplete download");
        return {file_.size(), file_.sha256()};
    }

    std::uint64_t status() const { return status_; }
    const std::string& retryAfter() const { return retryAfter_; }
    const DocumentValidators& validators() const { return validators_; }

  private:
    const std::filesystem::path& destination_;
    std::uint64_t status_ = 0;
    std::optional<std::uint64_t> expected_;
    std::string retryAfter_;
    DocumentValidators validators_;
    const DownloadWriting& writing_;
    std::uint64_t received_ = 0;
    BlockWriter file_;
    std::unique_ptr<ZstdFileWriter> unpacked_;
    std::unique_ptr<BlockHandOff> handOff_;  // after unpacked_, which it feeds: stopped first
};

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
    const HttpUrl split = splitHttpUrl(toNarrow(url));
    // The transport reads other spellings of an address ("127.1") as the usual one; plain
    // HTTP is for the nine characters 127.0.0.1 alone.
    if (!split.secure && (split.host != "127.0.0.1" || split.hostAsWritten != "127.0.0.1"))
        throw std::runtime_error("Download requires HTTPS or loopback HTTP");

    HttpTransport& transport = session.state().transport;
    unsigned busyRetries = 0;
    bool reconnected = false;
    bool freshConnection = false;
    for (;;) {
        throwIfCancelled(writing.cancel);
        DestinationSink sink(destination, writing);
        const HttpExchange exchange = transport.get(
            {.url = split,
             .caching = writing.caching,
             .resend = reconnected ? HttpRequest::Resend::refused : HttpRequest::Resend::allowed,
             .connection =
                 freshConnection ? HttpRequest::Connection::fresh : HttpRequest::Connection::reuse,
             .ifNoneMatch = writing.unlessUnchanged ? writing.unlessUnchanged->etag : std::string(),
             .ifModifiedSince =
                 writing.unlessUnchanged ? writing.unlessUnchanged->lastModified : std::string()},
            sink);
        freshConnection = false;
        if (exchange.resent)
            reconnected = true;

        if (exchange.ending == HttpExchange::Ending::failed && !exchange.headArrived) {
            if (exchange.lengthRefused)
                throw std::runtime_error("Invalid HTTP length");
            if (exchange.couldNotConnect)
                throw HttpTransportError(exchange, "Connect");
            if (exchange.reusedConnection && !reconnected) {
                reconnected = true;
                freshConnection = true;
                continue;
            }
            throw HttpTransportError(exchange, "Receive download response");
        }

        const std::uint64_t status = sink.status();
        if (status == 200) {
            if (exchange.ending == HttpExchange::Ending::failed)
                throw HttpTransportError(exchange, "Read download");
            DownloadedFile file = sink.finish();
            file.validators = sink.validators();
            return file;
        }
        if (status == 304 && writing.unlessUnchanged != nullptr)
            return DownloadedFile{.notModified = true};
        if ((status == 429 || status == 503) && busyRetries < kMostBusyRetries) {
            const milliseconds wait = busyRetryWait(busyRetries, sink.retryAfter());
            ++busyRetries;
            sleepInSlices(wait, writing.cancel);
            continue;
        }
        if (status == 401 || status == 403)
            throw HttpAccessDenied(static_cast<int>(status), "Access denied by the Tellur server.");
        throw HttpStatusError(static_cast<int>(status));
    }
}

}  // namespace tl::installer
