#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tl::installer {

// Queries of many files below one folder, each named relative to it: a lookup walks the
// relative path alone, not the folder's own path again for every file of a large build.
class FolderQueries {
  public:
    explicit FolderQueries(std::filesystem::path folder);
    ~FolderQueries();
    FolderQueries(const FolderQueries&) = delete;
    FolderQueries& operator=(const FolderQueries&) = delete;

    // As `regularFileSize` of the folder joined with `relative`: the size of a regular file
    // (links followed), nothing when it is missing or no regular file, a file-system error
    // "status" with the joined path for every other failure. Safe on several threads.
    std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& relative) const;

  private:
    std::filesystem::path folder_;
    int handle_ = -1;  // the folder's descriptor where the system has one
};

}  // namespace tl::installer
