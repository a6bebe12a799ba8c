#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tl::installer {

enum class FileMode { standard, executable };  // executable: 0755 whatever the umask

// A file that takes the place of `target` only on commit(): written under `temporary`, then
// flushed to disk, renamed over `target` and its folder flushed. A file never committed is
// removed, so a failure leaves the target as it was and no temporary file behind.
// Creating or writing the temporary file fails with std::runtime_error(`failure`); the move
// fails with the system error "Rename failed".
class AtomicFile {
public:
    AtomicFile(std::filesystem::path target, std::filesystem::path temporary, std::string failure,
               FileMode mode = FileMode::standard);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    void commit();

private:
    struct Handle;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::string failure_;
    std::unique_ptr<Handle> handle_;
    bool committed_ = false;
};

}  // namespace tl::installer
