#include "engine/fetch_file.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "engine/download_file.h"
#include "engine/file_digest.h"
#include "engine/zstd_decompress.h"
#include "platform/files.h"
#include "release/release_server.h"
#include "state/file_system.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Tested in this order so that a file of another size is never hashed.
bool isIdenticalFile(const std::filesystem::path& candidate, const ManifestFile& entry) {
    return !candidate.empty() && isRegularFile(candidate) && fileSize(candidate) == entry.size &&
           fileSha256(candidate) == entry.sha256;
}

void copyReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    copyFileReplacing(from, to, error);
    if (error) throw std::filesystem::filesystem_error("copy_file", from, to, error);
}

NativeString blobUrl(const ReleaseClient& client, const ManifestFile& entry) {
    return client.options.server + toWide(blobAddress(entry.sha256));
}

// Every failure here only means the raw blob is tried instead, so none is reported.
bool fetchCompressed(ReleaseClient& client, const ManifestFile& entry,
                     const std::filesystem::path& partial, const std::filesystem::path& destination) {
    try {
        const DownloadedFile packed = downloadFile(
            client.session, client.options.server + toWide(compressedBlobAddress(entry.sha256)),
            partial, {.cancel = client.cancel});
        if (packed.size != entry.packedSize) throw std::runtime_error("Packed size mismatch");
        const std::string digest = decompressZstdFile(partial, destination, entry.size,
                                                      SequentialFile::WriteBack::early);
        removeFile(partial);
        verifyWritten(entry.size, digest, entry);
        markExecutableIfProgram(destination);
        return true;
    } catch (const std::exception&) {
        removeQuietly(partial);
        removeQuietly(destination);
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
    removeFile(partial);

    if (entry.packedSize != 0 && fetchCompressed(client, entry, partial, destination)) return;

    const DownloadedFile raw = downloadFile(
        client.session, blobUrl(client, entry), partial,
        {.hash = true, .writeBackEarly = true, .cancel = client.cancel});
    verifyWritten(raw.size, raw.sha256, entry);
    moveReplacing(partial, destination);
    markExecutableIfProgram(destination);
}

}  // namespace tl::installer
