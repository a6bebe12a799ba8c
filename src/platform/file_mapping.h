#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tl::installer {

// A whole file mapped into memory, so that a large file can be read or written in place
// without a copy of it on the heap. Its pages belong to the file cache: releaseResident()
// gives them back, and the next access reads them again. Unmapped with its owner. Failures
// throw system errors naming the step ("Open file for mapping", "Map file", ...).
class FileMapping {
  public:
    // The file as it is, read-only.
    static FileMapping openReadOnly(const std::filesystem::path& file);
    // A new file of exactly `size` bytes, its space reserved up front so that a full disk
    // fails here and not at some write through the mapping. Whatever had the name before
    // is unlinked, never written through.
    static FileMapping createWritable(const std::filesystem::path& file, std::uint64_t size);

    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    FileMapping& operator=(FileMapping&&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
    std::uint8_t* writableData() { return static_cast<std::uint8_t*>(address_); }
    std::size_t size() const { return size_; }

    // Drops the pages this process holds; written content stays in the file.
    void releaseResident() noexcept;
    // Asks the system to start writing [offset, offset + size) of a writable mapping to the
    // disk, so that the sync before a build becomes visible finds little left to do. Call it
    // after releaseResident(), which hands the written pages to the file cache.
    void startWriteBack(std::size_t offset, std::size_t size) noexcept;
    // Ends the writing of a writable mapping: its content is on the disk by the time a folder
    // holding the file gets its name. Here the sync before that rename sees to it; Windows,
    // which has no such sync, flushes the view and the file now. Throws "Flush mapped file".
    void finishWriting();

  private:
    FileMapping(void* address, std::size_t size, std::intptr_t file = -1)
        : address_(address), size_(size), file_(file) {}

    void* address_;
    std::size_t size_;
    std::intptr_t file_;  // kept open where write-back needs the file; -1 otherwise
};

}  // namespace tl::installer
