/*
 * Counts finished files and bytes under a lock and writes the progress lines through reportLine.
 * Each Progress holds its own mutex while reportLine takes a second one shared by all callers, in
 * that order, so lines from several phases or threads do not mix.
 */
#include "common/progress.h"

#include <cstdio>
#include <iostream>

namespace tl::installer::publish {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(2);

std::string seconds(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace

std::string readableSize(std::uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, the last unit, however large the value. 1536 bytes take one division and give
    // 1.5 KiB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void reportLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "tellur-publish: " << line << '\n' << std::flush;
}

// started_ is declared before lastReport_ and so is already set when lastReport_ copies it; the
// first summary is due 2 seconds after the start.
Progress::Progress(std::string phase, std::uint64_t files, std::uint64_t bytes)
    : phase_(std::move(phase)),
      totalFiles_(files),
      totalBytes_(bytes),
      started_(std::chrono::steady_clock::now()),
      lastReport_(started_) {}

void Progress::fileDone(std::uint64_t bytes, const std::string& line) {
    std::lock_guard lock(mutex_);
    ++files_;
    bytes_ += bytes;
    if (!line.empty())
        reportLine(phase_ + " " + line);
    const auto now = std::chrono::steady_clock::now();
    // The last file brings no summary, as finish() gives the totals.
    if (now - lastReport_ >= kReportInterval && files_ < totalFiles_) {
        lastReport_ = now;
        reportLine(phase_ + " " + std::to_string(files_) + " of " + std::to_string(totalFiles_) +
                   " files, " + readableSize(bytes_) + " of " + readableSize(totalBytes_));
    }
}

void Progress::finish(const std::string& details) {
    std::lock_guard lock(mutex_);
    reportLine(phase_ + " " + std::to_string(files_) + " files, " + readableSize(bytes_) + " in " +
               seconds(std::chrono::steady_clock::now() - started_) +
               (details.empty() ? "" : "; " + details));
}

}  // namespace tl::installer::publish
