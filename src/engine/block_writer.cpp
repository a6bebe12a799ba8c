/*
 * Writes a file from pieces of any size and, if asked, hashes the same bytes. Callers fill the
 * current block through room() and filled(), and append() copies through that pair. When a block
 * is full and more is coming, handOver() publishes it to a writer thread and an optional hashing
 * thread, started on first need. Each keeps its own count, and a block is reused once the slower
 * one has passed it. finish() passes on the last block, joins the threads, then takes the digest
 * and closes the file.
 */
#include "engine/block_writer.h"

#include <algorithm>
#include <cstring>

namespace tl::installer {

BlockWriter::BlockWriter(Hashing hashing, SequentialFile::WriteBack writeBack,
                         std::size_t blockSize)
    : hashing_(hashing), writeBack_(writeBack), blockSize_(blockSize) {}

BlockWriter::~BlockWriter() {
    // A file left unfinished is still completed and closed, but its outcome is lost; callers who
    // need it must call finish() themselves.
    if (!finished_ && file_.isOpen())
        finish();
    stopThreads();
}

bool BlockWriter::create(const std::filesystem::path& path,
                         std::optional<std::uint64_t> expectedSize) {
    constexpr std::size_t kSmallest = 4096;
    // This must precede the first room(), which allocates blocks of this length. An expected size
    // of 100 gives 4096, and 10000 gives 10000 if the block size was larger. The size is only a
    // hint: further bytes go into further blocks.
    if (expectedSize && *expectedSize < blockSize_)
        blockSize_ = std::max(kSmallest, static_cast<std::size_t>(*expectedSize));
    return file_.create(path, writeBack_);
}

void BlockWriter::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::span<char> free = room();
        const std::size_t count = std::min(free.size(), bytes.size());
        std::memcpy(free.data(), bytes.data(), count);
        filled(count);
        bytes.remove_prefix(count);
    }
}

// The span may be shorter than the caller's data but is not empty, so append() always advances.
// What is put there counts only after filled(), with no more than the span's length.
std::span<char> BlockWriter::room() {
    // A full block is handed over only when more is coming: a file that fits one block is
    // written by finish() without starting a thread.
    if (current().used == blockSize_)
        handOver();
    Block& block = current();
    // Allocated when first needed: a small file touches only the pages it fills.
    if (!block.data)
        block.data = std::make_unique_for_overwrite<char[]>(blockSize_);
    return {block.data.get() + block.used, blockSize_ - block.used};
}

void BlockWriter::filled(std::size_t count) {
    Block& block = current();
    block.used += count;
    size_ += count;
}

void BlockWriter::handOver() {
    if (!writer_)
        startThreads();
    std::unique_lock lock(mutex_);
    ++produced_;
    changed_.notify_all();
    // The next block is free once both threads are done with it.
    changed_.wait(lock, [&] {
        // With hashed_ at 5 and written_ at 3, only 3 blocks are released. Without hashing,
        // hashed_ stays 0 and would block the producer for good, so produced_ takes its place and
        // written_ decides.
        const std::uint64_t released =
            std::min(written_, hashing_ == Hashing::sha256 ? hashed_ : produced_);
        return produced_ - released < kBlocks;
    });
    current().used = 0;
}

void BlockWriter::startThreads() {
    writer_.emplace([this] { writeLoop(); });
    if (hashing_ == Hashing::sha256)
        hasher_.emplace([this] { hashLoop(); });
}

void BlockWriter::hashLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return hashed_ < produced_ || closing_; });
        // Closing alone does not end the loop: blocks already handed over are hashed first.
        if (hashed_ == produced_)
            return;
        const Block& block = blocks_[hashed_ % kBlocks];
        lock.unlock();
        hash_.update(block.data.get(), block.used);
        lock.lock();
        ++hashed_;
        changed_.notify_all();
    }
}

void BlockWriter::writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return written_ < produced_ || closing_; });
        if (written_ == produced_)
            return;
        const Block& block = blocks_[written_ % kBlocks];
        lock.unlock();
        writeBlock(block);
        lock.lock();
        ++written_;
        changed_.notify_all();
    }
}

void BlockWriter::writeBlock(const Block& block) {
    // After a failure blocks are skipped, yet writeLoop() still counts them, so the producer does
    // not wait forever.
    if (failed())
        return;
    if (!file_.write(block.data.get(), block.used))
        writeFailed_.store(true, std::memory_order_relaxed);
}

void BlockWriter::stopThreads() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (writer_)
        writer_->join();
    if (hasher_)
        hasher_->join();
    writer_.reset();
    hasher_.reset();
}

BlockWriter::Outcome BlockWriter::finish() {
    finished_ = true;
    // The last, partly filled block: a file of one block never starts a thread.
    const Block& last = current();
    // An empty file has no buffer and skips this; its digest is that of empty input.
    if (last.used > 0) {
        if (writer_) {
            std::lock_guard lock(mutex_);
            // No notification is needed here, because stopThreads() wakes both threads and they
            // drain this block before leaving.
            ++produced_;
        } else {
            if (hashing_ == Hashing::sha256)
                hash_.update(last.data.get(), last.used);
            writeBlock(last);
        }
    }
    stopThreads();
    // Only after the join is hash_ free of the hashing thread and complete.
    if (hashing_ == Hashing::sha256) {
        const auto digest = hash_.finish();
        digest_ = toHex(digest.data(), digest.size());
    }
    const bool closed = file_.close();
    if (failed())
        return Outcome::writeFailed;
    return closed ? Outcome::written : Outcome::closeFailed;
}

}  // namespace tl::installer
