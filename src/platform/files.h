#pragma once

#include <filesystem>

namespace tl::installer {

// Replaces `target` with the closed file `temporary`; the content is on disk before the
// name points at it. Throws a system error "Rename failed".
void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target);

// Gives a complete folder its final name. Every file below it reaches the disk first, and
// an existing target is never replaced. Throws a system error "Rename failed".
void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target);

// Rename that replaces an existing target and falls back to copy and remove across file
// systems. Throws the file-system error "rename".
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The standard file copy that replaces an existing target, reporting through `error`.
// (The Windows runtime's own copy takes every existing target on a drive for the source
// itself and refuses it.)
void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error) noexcept;

// Same file-system object (device and inode); false when either cannot be opened.
bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Programs of a build keep their Windows names; here a name ending in ".exe" is made
// executable (0755) so that it can be started.
void markExecutableIfProgram(const std::filesystem::path& file);

}  // namespace tl::installer
