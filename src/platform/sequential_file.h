#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tl::installer {

// A file written once from its start to its end, in large blocks. With early write-back the
// system is asked to start writing the content to the disk every few MiB while the file
// grows, so that the one sync before a build becomes visible finds little left to do.
// Failures are answered, not thrown: each caller has its own message for them.
class SequentialFile {
  public:
    enum class WriteBack { none, early };

    SequentialFile() = default;
    ~SequentialFile();  // closes an open file, ignoring errors
    SequentialFile(const SequentialFile&) = delete;
    SequentialFile& operator=(const SequentialFile&) = delete;

    // Creates the file or truncates it. False when it cannot be opened for writing.
    bool create(const std::filesystem::path& path, WriteBack writeBack);
    bool isOpen() const { return handle_ >= 0; }
    // Writes all of `size` bytes at the end. False on any failure.
    bool write(const void* data, std::size_t size);
    // False when closing reports a failure (a delayed write error, for example).
    bool close();

  private:
    std::intptr_t handle_ = -1;
    WriteBack writeBack_ = WriteBack::none;
    std::uint64_t written_ = 0;
    std::uint64_t handedBack_ = 0;  // bytes whose write-back has been started
};

}  // namespace tl::installer
