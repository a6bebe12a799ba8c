#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace tl::installer {

// Runs the transfers of several transports on one libcurl multi handle, on a thread of its
// own, so that over HTTP/2 they go out as concurrent streams on one connection (each new
// transfer waits for a connection that is being made rather than making one more). Over
// HTTP/1.1 each running transfer still gets a connection of its own. The callbacks of a
// transfer run on that thread while its caller waits in perform(). Until a second transport
// shares the handle, its one transport drives it on its own thread: handing each request to
// another thread and back would cost two wake-ups for nothing.
class CurlStreams {
  public:
    CurlStreams();  // throws the system error "Open HTTP session"
    ~CurlStreams();
    CurlStreams(const CurlStreams&) = delete;
    CurlStreams& operator=(const CurlStreams&) = delete;

    // Runs one configured easy handle to its end, as curl_easy_perform does.
    CURLcode perform(CURL* easy);
    // From now on transfers of several threads run at once: they get the thread. Throws
    // the system error of a thread that cannot be started.
    void share();

  private:
    struct Transfer {
        CURL* easy;
        bool done = false;
        CURLcode result = CURLE_OK;
        std::condition_variable finished;  // only its own caller waits on it
    };

    void run();
    CURLcode performHere(CURL* easy);
    void finish(Transfer& transfer, CURLcode result);

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<Transfer*> arriving_;  // handed in, not yet added to the multi handle
    bool stopping_ = false;
    bool drivenHere_ = false;  // a transfer runs on its caller's thread
    std::condition_variable notDrivenHere_;
    std::thread thread_;  // started by the first share()
};

}  // namespace tl::installer
