#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tl::installer::publish {

// Progress of long work on standard error: a line for each large file, a summary line at
// most every few seconds, and the totals at the end. Safe to call from any thread.
class Progress {
  public:
    Progress(std::string phase, std::uint64_t files, std::uint64_t bytes);

    // One file is through; `line` names it when worth a line of its own (may be empty).
    void fileDone(std::uint64_t bytes, const std::string& line = {});
    // The closing line of the phase: "<phase>: <files> files, <bytes> in <seconds>".
    void finish(const std::string& details = {});

  private:
    std::mutex mutex_;
    std::string phase_;
    std::uint64_t totalFiles_, totalBytes_;
    std::uint64_t files_ = 0, bytes_ = 0;
    std::chrono::steady_clock::time_point started_, lastReport_;
};

// "1.5 MiB", "312 B": sizes as people read them.
std::string readableSize(std::uint64_t bytes);

// Writes one line to standard error with the tool's prefix.
void reportLine(const std::string& line);

}  // namespace tl::installer::publish
