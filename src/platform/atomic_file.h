#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tl::installer {

// A file that takes the place of `target` only on commit(): written under `temporary`,
// which is created fresh (FreshFile), then flushed to disk, renamed over `target` and its
// folder flushed. A file never committed is removed, so a failure leaves the target as it
// was and no temporary file behind. Creating and writing fail with system errors that
// carry `failureContext`; the move fails with the system error "Rename failed".
class AtomicFile {
  public:
    AtomicFile(std::filesystem::path target, std::filesystem::path temporary,
               std::string failureContext);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes) { file_.write(bytes); }
    // The mode exactly, whatever the process's umask.
    void setMode(std::filesystem::perms mode) { file_.setMode(mode); }
    // Ends the writing and reports what the system reports at the close; commit() does it
    // too when it was not done.
    void close() { file_.close(); }
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    FreshFile file_;
    bool committed_ = false;
};

// Replaces `path` with exactly `bytes` through `path` + ".tmp"; the old content stays until
// the final move. Throws "Cannot write " + path, or the system error "Rename failed".
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; throws "Cannot read " + path.
std::string readWholeFile(const std::filesystem::path& path);

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> tryReadWholeFile(const std::filesystem::path& path);

}  // namespace tl::installer
