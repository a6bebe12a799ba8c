#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "release/server_manifest.h"

namespace tl::installer {

// SHA-256 of a file as 64 lower-case hex characters.
std::string fileSha256(const std::filesystem::path& path);

// The whole content of a file of `size` bytes and its SHA-256, read in one go: for a small
// file that is both hashed and copied, so that it is read once and what is written is what
// was hashed. Fails as fileSha256 does, also when the file is not `size` bytes long.
struct FileContent {
    std::string bytes;
    std::string sha256;
};
FileContent readFileWithSha256(const std::filesystem::path& path, std::uint64_t size);

// Whether the file holds exactly what `entry` lists. The size first: a file of another size
// is never hashed.
bool fileMatches(const std::filesystem::path& path, const ManifestFile& entry);

// Throws "File hash or size mismatch: " + entry.path unless size and digest match.
void verifyFile(const std::filesystem::path& path, const ManifestFile& entry);

// The same judgement of a file from the size and digest of the bytes written to it.
void verifyWritten(std::uint64_t size, const std::string& sha256, const ManifestFile& entry);

}  // namespace tl::installer
