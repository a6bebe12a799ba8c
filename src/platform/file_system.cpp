#include "platform/file_system.h"

#include <system_error>

namespace tl::installer {
namespace {

std::filesystem::file_status statusOf(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return status;
    if (error)
        throw std::filesystem::filesystem_error("status", path, error);
    return status;
}

// Removing a name locks its folder even when nothing is there, and a folder that many
// workers fill (the downloads folder) mostly has nothing under the names cleaned up in it.
// Looking takes no lock; a query that fails counts as there, so that the removal reports it.
bool isThere(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

}  // namespace

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    const bool found = std::filesystem::exists(path, error);
    if (error)
        throw std::filesystem::filesystem_error("exists", path, error);
    return found;
}

bool isRegularFile(const std::filesystem::path& path) {
    return std::filesystem::is_regular_file(statusOf(path));
}

bool isFolder(const std::filesystem::path& path) {
    return std::filesystem::is_directory(statusOf(path));
}

std::uint64_t fileSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        throw std::filesystem::filesystem_error("file_size", path, error);
    return size;
}

std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error)
        return size;
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::is_a_directory || error == std::errc::not_supported) {
        return std::nullopt;
    }
    throw std::filesystem::filesystem_error("status", path, error);
}

void createFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::filesystem::filesystem_error("create_directories", folder, error);
}

void removeFile(const std::filesystem::path& path) {
    if (!isThere(path))
        return;
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        throw std::filesystem::filesystem_error("remove", path, error);
}

void removeQuietly(const std::filesystem::path& path) {
    if (!isThere(path))
        return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace tl::installer
