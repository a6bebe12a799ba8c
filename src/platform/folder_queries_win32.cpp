#include "platform/folder_queries.h"

#include <utility>

#include "platform/file_system.h"

namespace tl::installer {

// Each query takes the whole path: the system walks it from the volume in any case.
FolderQueries::FolderQueries(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderQueries::~FolderQueries() = default;

std::optional<std::uint64_t> FolderQueries::regularFileSize(
    const std::filesystem::path& relative) const {
    return tl::installer::regularFileSize(folder_ / relative);
}

}  // namespace tl::installer
