/*
 * Passes a byte stream to a callback through a small ring of blocks. The producer fills the
 * current block without the lock, and handOver() publishes it by raising produced_; consumeLoop()
 * runs the callback on its own thread and then raises consumed_. Changes to the counters, closing_
 * and failure_ are made under mutex_ and announced through one condition variable. Without a
 * thread, handOver() calls the callback directly. A partly filled last block is consumed only if
 * finish() is called.
 */
#include "engine/block_hand_off.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace tl::installer {

BlockHandOff::BlockHandOff(std::function<void(std::string_view)> consume)
    : consume_(std::move(consume)) {
    try {
        consumer_ = std::thread([this] { consumeLoop(); });
    } catch (const std::system_error&) {
        // No thread to be had: the producer consumes each block itself.
    }
}

BlockHandOff::~BlockHandOff() {
    stop();
}

void BlockHandOff::append(std::string_view bytes) {
    while (!bytes.empty()) {
        Block& block = current();
        if (!block.data)
            block.data = std::make_unique_for_overwrite<char[]>(kBlockSize);
        const std::size_t count = std::min(kBlockSize - block.used, bytes.size());
        std::memcpy(block.data.get() + block.used, bytes.data(), count);
        block.used += count;
        bytes.remove_prefix(count);
        if (block.used == kBlockSize)
            handOver();
    }
    // Reports a consumer's failure even when these bytes filled no block.
    std::lock_guard lock(mutex_);
    rethrowFailure();
}

void BlockHandOff::finish() {
    if (current().used > 0)
        handOver();
    std::unique_lock lock(mutex_);
    // Without a thread both counters stay 0, so this returns at once.
    changed_.wait(lock, [&] { return consumed_ == produced_ || failure_; });
    rethrowFailure();
}

void BlockHandOff::handOver() {
    if (!consumer_.joinable()) {
        consume_({current().data.get(), current().used});
        current().used = 0;
        return;
    }
    std::unique_lock lock(mutex_);
    rethrowFailure();
    // When produced_ becomes 3 with consumed_ at 0, current() is block 0 again, which the consumer
    // may still be reading. The wait below lasts until consumed_ is 1.
    ++produced_;
    changed_.notify_all();
    // The next block is free once the consumer is done with it.
    changed_.wait(lock, [&] { return produced_ - consumed_ < kBlocks || failure_; });
    rethrowFailure();
    current().used = 0;
}

void BlockHandOff::consumeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return consumed_ < produced_ || closing_; });
        if (closing_ || failure_)
            return;
        const Block& block = blocks_[consumed_ % kBlocks];
        // The callback runs unlocked so the producer can go on filling; this block is not reused
        // before consumed_ rises.
        lock.unlock();
        std::exception_ptr failure;
        try {
            consume_({block.data.get(), block.used});
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            failure_ = failure;
            changed_.notify_all();
            return;
        }
        ++consumed_;
        changed_.notify_all();
    }
}

// Called with the lock held.
void BlockHandOff::rethrowFailure() {
    if (failure_)
        std::rethrow_exception(failure_);
}

void BlockHandOff::stop() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (consumer_.joinable())
        consumer_.join();
}

}  // namespace tl::installer
