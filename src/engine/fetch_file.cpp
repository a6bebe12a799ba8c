#include "engine/fetch_file.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "engine/download_file.h"
#include "engine/file_digest.h"
#include "engine/zstd_decompress.h"
#include "launcher/text.h"
#include "platform/files.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

void createFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directories", folder, error);
}

// A missing file is no error; it just is not a regular file.
bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (error) throw std::filesystem::filesystem_error("status", path, error);
    return std::filesystem::is_regular_file(status);
}

std::uint64_t sizeOf(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw std::filesystem::filesystem_error("file_size", path, error);
    return size;
}

// Tested in this order so that a file of another size is never hashed.
bool isIdenticalFile(const std::filesystem::path& candidate, const ManifestFile& entry) {
    return !candidate.empty() && isRegularFile(candidate) && sizeOf(candidate) == entry.size &&
           fileSha256(candidate) == entry.sha256;
}

void copyReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) throw std::filesystem::filesystem_error("copy_file", from, to, error);
}

void removeIfPresent(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) throw std::filesystem::filesystem_error("remove", path, error);
}

NativeString blobUrl(const ReleaseClient& client, const ManifestFile& entry) {
    return client.options.server + toWide("blobs/") + toWide(entry.sha256);
}

// Every failure here only means the raw blob is tried instead, so none is reported.
bool fetchCompressed(ReleaseClient& client, const ManifestFile& entry,
                     const std::filesystem::path& partial, const std::filesystem::path& destination) {
    try {
        downloadFile(client.session, blobUrl(client, entry) + toWide(".zst"), partial);
        if (sizeOf(partial) != entry.packedSize) throw std::runtime_error("Packed size mismatch");
        decompressZstdFile(partial, destination, entry.size);
        std::filesystem::remove(partial);
        verifyFile(destination, entry);
        markExecutableIfProgram(destination);
        return true;
    } catch (const std::exception&) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        std::filesystem::remove(destination, ignored);
        return false;
    }
}

}  // namespace

void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom) {
    createFolders(destination.parent_path());

    if (isIdenticalFile(reuseFrom, entry)) {
        copyReplacing(reuseFrom, destination);
        markExecutableIfProgram(destination);
        return;
    }

    const auto downloads = client.options.root / kDownloadsFolderName;
    createFolders(downloads);
    // Never resumed: whatever an earlier attempt left is gone before the download starts.
    const auto partial = downloads / toWide(entry.sha256 + ".partial");
    removeIfPresent(partial);

    if (entry.packedSize != 0 && fetchCompressed(client, entry, partial, destination)) return;

    downloadFile(client.session, blobUrl(client, entry), partial);
    verifyFile(partial, entry);
    moveReplacing(partial, destination);
    markExecutableIfProgram(destination);
}

}  // namespace tl::installer
