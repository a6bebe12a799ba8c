#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace tl::installer {

// An exclusive lock that the kernel holds on a file for as long as this object lives. It
// never outlives its process, however the process ends: the file's mere existence means
// nothing. Two objects conflict even within one process.
class FileLock {
  public:
    // Nothing when someone else holds the lock. The file is created when missing. Other
    // failures are system errors with the context "Lock " + the file.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& file);
    // Waits as long as someone else holds it.
    static FileLock acquire(const std::filesystem::path& file);

    ~FileLock();
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    struct Handle;
    explicit FileLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace tl::installer
