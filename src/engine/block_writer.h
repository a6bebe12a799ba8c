#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sequential_file.h"
#include "platform/sha256.h"

namespace tl::installer {

// Writes one new file from bytes that arrive in pieces of any size: they are gathered into
// large blocks, and once a file outgrows one block a writer thread puts the blocks into the
// file while a second thread hashes them, so that receiving or decompressing, hashing and
// writing overlap. The digest is that of exactly the bytes handed in, so the finished file
// never has to be read back. Used by one producing thread.
class BlockWriter {
  public:
    enum class Hashing { none, sha256 };
    enum class Outcome { written, writeFailed, closeFailed };

    static constexpr std::size_t kBlockSize = 256u << 10;

    BlockWriter(Hashing hashing, SequentialFile::WriteBack writeBack,
                std::size_t blockSize = kBlockSize);
    // Whatever was handed in is still written and the file closed, errors ignored.
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Creates or truncates the file; false when it cannot be opened. A file expected to be
    // small gets blocks of its size, so that many small files at once stay light.
    bool create(const std::filesystem::path& path,
                std::optional<std::uint64_t> expectedSize = std::nullopt);

    void append(std::string_view bytes);
    // The free part of the current block, never empty, for a producer that fills it in
    // place; `filled` then says how much of it now holds content.
    std::span<char> room();
    void filled(std::size_t count);

    // A write has already failed; what follows is dropped.
    bool failed() const { return writeFailed_.load(std::memory_order_relaxed); }

    // Writes what is left and closes the file. A write failure found late, at a later block
    // or here, is still reported as the write failure it is.
    Outcome finish();

    std::uint64_t size() const { return size_; }
    // Lower-case hex SHA-256 of every byte handed in; after finish() with Hashing::sha256.
    const std::string& sha256() const { return digest_; }

  private:
    static constexpr std::size_t kBlocks = 4;
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t used = 0;
    };

    Block& current() { return blocks_[produced_ % kBlocks]; }
    void handOver();
    void startThreads();
    void hashLoop();
    void writeLoop();
    void writeBlock(const Block& block);
    void stopThreads();

    const Hashing hashing_;
    const SequentialFile::WriteBack writeBack_;
    std::size_t blockSize_;
    SequentialFile file_;
    Sha256 hash_;
    Block blocks_[kBlocks];
    std::uint64_t size_ = 0;
    std::string digest_;
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;  // blocks handed to the threads
    std::uint64_t hashed_ = 0;
    std::uint64_t written_ = 0;
    bool closing_ = false;
    std::atomic<bool> writeFailed_{false};
    std::optional<std::thread> hasher_;
    std::optional<std::thread> writer_;
};

}  // namespace tl::installer
