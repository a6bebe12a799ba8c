#include "engine/file_digest.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/sha256.h"

namespace tl::installer {
namespace {

constexpr std::size_t kHashBlockSize = 65536;

}  // namespace

std::string fileSha256(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open file for hashing: " + path.string());

    Sha256 hash;
    const std::uint64_t size = fileSize(path);

    // One block buffer per call: memory stays the same whatever the file's size.
    std::vector<char> block(kHashBlockSize);
    std::uint64_t total = 0;
    for (;;) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count > 0 || file) {
            hash.update(block.data(), count);
            total += count;
            continue;
        }
        // Only a clean end of file after exactly the size read before counts: a file that
        // changed while it was read must never match.
        if (file.eof() && !file.bad() && total == size)
            break;
        throw std::runtime_error("Cannot read file for hashing: " + path.string());
    }

    const auto digest = hash.finish();
    return toHex(digest.data(), digest.size());
}

FileContent readFileWithSha256(const std::filesystem::path& path, std::uint64_t size) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open file for hashing: " + path.string());
    // One byte more than expected: a file that grew since its size was read must not match.
    FileContent content;
    content.bytes.resize(static_cast<std::size_t>(size) + 1);
    file.read(content.bytes.data(), static_cast<std::streamsize>(content.bytes.size()));
    const auto count = static_cast<std::size_t>(file.gcount());
    if (file.bad() || !file.eof() || count != size)
        throw std::runtime_error("Cannot read file for hashing: " + path.string());
    content.bytes.resize(count);
    content.sha256 = sha256Hex(content.bytes);
    return content;
}

bool fileMatches(const std::filesystem::path& path, const ManifestFile& entry) {
    return fileSize(path) == entry.size && fileSha256(path) == entry.sha256;
}

void verifyFile(const std::filesystem::path& path, const ManifestFile& entry) {
    if (!fileMatches(path, entry)) {
        throw std::runtime_error("File hash or size mismatch: " + entry.path);
    }
}

void verifyWritten(std::uint64_t size, const std::string& sha256, const ManifestFile& entry) {
    if (size != entry.size || sha256 != entry.sha256) {
        throw std::runtime_error("File hash or size mismatch: " + entry.path);
    }
}

}  // namespace tl::installer
