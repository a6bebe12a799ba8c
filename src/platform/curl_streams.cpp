#include "platform/curl_streams.h"

#include "platform/errors.h"

namespace tl::installer {
namespace {

constexpr int kIdleWaitMilliseconds = 1000;
// Connections to one host that the transfers of several transports share. Over HTTP/2 they
// are streams of one connection, but a server that ends a connection after so many requests
// (nginx: 1,000) cuts all the streams in flight at once, and each of them would open a
// connection of its own again: measured, 64 connections and 5 MiB of their TLS and HTTP/2
// state. A few, each with a congestion window of its own, come back up to speed sooner than
// one (5,000 files at a 100 ms round trip: 15.6 s over 1, 14.1 s over 8, 13.5 s over 64).
constexpr long kMostConnectionsPerHost = 8;

}  // namespace

CurlStreams::CurlStreams() : multi_(curl_multi_init()) {
    if (multi_ == nullptr)
        throw curlError(CURLE_FAILED_INIT, "Open HTTP session");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

CurlStreams::~CurlStreams() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
    }
    curl_multi_cleanup(multi_);
}

void CurlStreams::share() {
    std::unique_lock lock(mutex_);
    notDrivenHere_.wait(lock, [this] { return !drivenHere_; });
    if (!thread_.joinable()) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnectionsPerHost);
        thread_ = std::thread([this] { run(); });
    }
}

CURLcode CurlStreams::perform(CURL* easy) {
    // Waits for the connection being made so as to become one more stream on it.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        drivenHere_ = true;
        lock.unlock();
        const CURLcode result = performHere(easy);
        lock.lock();
        drivenHere_ = false;
        notDrivenHere_.notify_all();
        return result;
    }
    Transfer transfer{easy};
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    arriving_.push_back(&transfer);
    curl_multi_wakeup(multi_);
    transfer.finished.wait(lock, [&transfer] { return transfer.done; });
    return transfer.result;
}

CURLcode CurlStreams::performHere(CURL* easy) {
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    for (;;) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE || message->easy_handle != easy)
                continue;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi_, easy);
            return result;
        }
        curl_multi_poll(multi_, nullptr, 0, kIdleWaitMilliseconds, nullptr);
    }
}

void CurlStreams::finish(Transfer& transfer, CURLcode result) {
    curl_multi_remove_handle(multi_, transfer.easy);
    std::lock_guard lock(mutex_);
    transfer.result = result;
    transfer.done = true;
    transfer.finished.notify_one();
}

void CurlStreams::run() {
    std::vector<Transfer*> adding;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;  // no caller waits any more: every transport has gone
            adding.swap(arriving_);
        }
        for (Transfer* transfer : adding) {
            if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
                std::lock_guard lock(mutex_);
                transfer->result = CURLE_OUT_OF_MEMORY;
                transfer->done = true;
                transfer->finished.notify_one();
            }
        }
        adding.clear();

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            void* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            finish(*static_cast<Transfer*>(owner), message->data.result);
        }
        curl_multi_poll(multi_, nullptr, 0, kIdleWaitMilliseconds, nullptr);
    }
}

}  // namespace tl::installer
