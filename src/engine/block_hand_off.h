#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tl::installer {

// Hands bytes that arrive in pieces of any size to a consumer on a thread of its own, in
// large blocks, so that receiving and consuming overlap (a compressed body is decompressed
// while the next blocks arrive). The consumer's first exception stops it and reaches the
// producer at its next call. Used by one producing thread.
class BlockHandOff {
  public:
    static constexpr std::size_t kBlockSize = 256u << 10;

    explicit BlockHandOff(std::function<void(std::string_view)> consume);
    // Stops the consumer; what it has not taken yet is dropped.
    ~BlockHandOff();
    BlockHandOff(const BlockHandOff&) = delete;
    BlockHandOff& operator=(const BlockHandOff&) = delete;

    void append(std::string_view bytes);
    // Hands over the rest and waits until all of it is consumed.
    void finish();

  private:
    static constexpr std::size_t kBlocks = 3;
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t used = 0;
    };

    Block& current() { return blocks_[produced_ % kBlocks]; }
    void handOver();
    void consumeLoop();
    void rethrowFailure();
    void stop();

    std::function<void(std::string_view)> consume_;
    Block blocks_[kBlocks];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;  // blocks handed over
    std::uint64_t consumed_ = 0;  // blocks the consumer is done with
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread consumer_;
};

}  // namespace tl::installer
