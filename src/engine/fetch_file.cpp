#include "engine/fetch_file.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "engine/download_file.h"
#include "engine/file_digest.h"
#include "engine/zstd_decompress.h"
#include "launcher/text.h"
#include "platform/files.h"
#include "release/release_server.h"
#include "state/file_system.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

// Tested in this order so that a file of another size is never hashed.
bool isIdenticalFile(const std::filesystem::path& candidate, const ManifestFile& entry) {
    return !candidate.empty() && isRegularFile(candidate) && fileSize(candidate) == entry.size &&
           fileSha256(candidate) == entry.sha256;
}

// A copy into a partial file that nothing else holds; an existing entry of that name was
// removed first, and the copy refuses to open one.
void copyToPartial(const std::filesystem::path& from, const std::filesystem::path& partial) {
    std::error_code error;
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::none, error);
    if (error) throw std::filesystem::filesystem_error("copy_file", from, partial, error);
}

// The last step of every route: mode and, when asked, the disk before the name.
void putInPlace(const std::filesystem::path& partial, const std::filesystem::path& destination,
                FileSync sync) {
    markExecutableIfProgram(partial, destination);
    if (sync == FileSync::beforeRename) syncFile(partial);
    moveReplacing(partial, destination);
}

NativeString blobUrl(const ReleaseClient& client, const ManifestFile& entry) {
    return client.options.server + toWide(blobAddress(entry.sha256));
}

// Every failure here only means the raw blob is tried instead, so none is reported.
bool fetchCompressed(ReleaseClient& client, const ManifestFile& entry,
                     const std::filesystem::path& packed, const std::filesystem::path& partial,
                     const std::filesystem::path& destination, FileSync sync) {
    try {
        removeFile(packed);
        downloadFile(client.session, client.options.server + toWide(compressedBlobAddress(entry.sha256)), packed);
        if (fileSize(packed) != entry.packedSize) throw std::runtime_error("Packed size mismatch");
        decompressZstdFile(packed, partial, entry.size);
        removeFile(packed);
        verifyFile(partial, entry);
        putInPlace(partial, destination, sync);
        return true;
    } catch (const std::exception&) {
        removeQuietly(packed);
        removeQuietly(partial);
        return false;
    }
}

}  // namespace

void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom,
               FileSync sync) {
    createFolders(destination.parent_path());
    const auto downloads = client.options.root / kDownloadsFolderName;
    createFolders(downloads);
    // Never resumed: whatever an earlier attempt left is gone before the download starts.
    const auto partial = downloads / toWide(entry.sha256 + ".partial");
    removeFile(partial);

    if (isIdenticalFile(reuseFrom, entry)) {
        copyToPartial(reuseFrom, partial);
        putInPlace(partial, destination, sync);
        return;
    }

    if (entry.packedSize != 0) {
        const auto packed = downloads / toWide(entry.sha256 + ".zst.partial");
        if (fetchCompressed(client, entry, packed, partial, destination, sync)) return;
    }

    downloadFile(client.session, blobUrl(client, entry), partial);
    verifyFile(partial, entry);
    putInPlace(partial, destination, sync);
}

}  // namespace tl::installer
