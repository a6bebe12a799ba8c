#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tl::installer {

// File-system steps whose failures carry the operation's name ("exists", "status",
// "file_size", "create_directories", "remove") and the path, as every message of the
// launcher does. A missing file is never an error for the queries.

// Whether anything of that name is there (links followed).
bool fileExists(const std::filesystem::path& path);

// Whether a regular file is there (links followed).
bool isRegularFile(const std::filesystem::path& path);

// Whether a folder is there (links followed).
bool isFolder(const std::filesystem::path& path);

std::uint64_t fileSize(const std::filesystem::path& path);

// The size of the regular file of that name (links followed), from one query; nothing when
// no regular file is there. A failing query is the error "status".
std::optional<std::uint64_t> regularFileSize(const std::filesystem::path& path);

// Creates a folder with all missing ancestors.
void createFolders(const std::filesystem::path& folder);

// Removes a file if it is there. A name that is not there is only looked up: removing it
// would still lock its folder for everyone else.
void removeFile(const std::filesystem::path& path);

// Clean-up that may fail: the step that needs the removal fails instead.
void removeQuietly(const std::filesystem::path& path);

}  // namespace tl::installer
