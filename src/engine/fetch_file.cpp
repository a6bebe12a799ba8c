#include "engine/fetch_file.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "engine/apply_patch.h"
#include "engine/download_file.h"
#include "engine/file_digest.h"
#include "engine/zstd_decompress.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "release/release_server.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// The file of the active version at the same path, read once for the reuse check and the
// patch route alike.
struct ReuseCandidate {
    std::uint64_t size = 0;
    std::string sha256;  // empty when not read
};

// A file of another size is hashed only when it may be the base of a listed patch.
ReuseCandidate inspectCandidate(const std::filesystem::path& candidate, const ManifestFile& entry) {
    if (candidate.empty() || !isRegularFile(candidate))
        return {};
    ReuseCandidate found{fileSize(candidate), {}};
    if (found.size == entry.size || !entry.patches.empty())
        found.sha256 = fileSha256(candidate);
    return found;
}

const ManifestPatch* patchFrom(const ManifestFile& entry, const ReuseCandidate& base) {
    // An empty result has no patch worth making, and an empty base nothing to refer to.
    if (entry.size == 0 || base.size == 0 || base.sha256.empty())
        return nullptr;
    for (const auto& patch : entry.patches) {
        if (patch.from == base.sha256)
            return &patch;
    }
    return nullptr;
}

// A copy into a new file that nothing else holds; an existing entry of that name was removed
// first, and the copy refuses to open one.
void copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
    if (error)
        throw std::filesystem::filesystem_error("copy_file", from, to, error);
}

// The last step of every route: mode and, when asked, the disk before the name.
void putInPlace(const std::filesystem::path& partial, const std::filesystem::path& destination,
                FileSync sync) {
    markExecutableIfProgram(partial, destination);
    if (sync == FileSync::beforeRename)
        syncFile(partial);
    moveReplacing(partial, destination);
}

NativeString blobUrl(const ReleaseClient& client, const ManifestFile& entry) {
    return client.options.server + toWide(blobAddress(entry.sha256));
}

// The partial files of one fetch in the downloads folder: a patch as it arrives, and the file
// that is renamed into place. Every failure of the compressed and the patch route only means
// that the next route is tried, so none is reported.
struct PartialFiles {
    std::filesystem::path packed;
    std::filesystem::path made;
};

// Decompressed while it arrives: the packed bytes never reach the disk.
bool fetchCompressed(ReleaseClient& client, const ManifestFile& entry, const PartialFiles& partial,
                     const std::filesystem::path& destination, FileSync sync) {
    try {
        const DownloadedFile made = downloadFile(
            client.session, client.options.server + toWide(compressedBlobAddress(entry.sha256)),
            partial.made,
            {.writeBackEarly = true,
             .cancel = client.cancel,
             .mostBytes = entry.packedSize,
             .unpackedSize = entry.size});
        if (made.size != entry.packedSize)
            throw std::runtime_error("Packed size mismatch");
        verifyWritten(entry.size, made.sha256, entry);
        putInPlace(partial.made, destination, sync);
        return true;
    } catch (const std::exception&) {
        removeQuietly(partial.made);
        return false;
    }
}

// A patch is downloaded whole, then applied to the base; the result has the entry's size by
// construction, and the digest is of the bytes made.
bool fetchPatched(ReleaseClient& client, const ManifestFile& entry, const ManifestPatch& patch,
                  const std::filesystem::path& base, const PartialFiles& partial,
                  const std::filesystem::path& destination, FileSync sync) {
    try {
        removeFile(partial.packed);
        const DownloadedFile packed =
            downloadFile(client.session,
                         client.options.server + toWide(patchBlobAddress(entry.sha256, patch.from)),
                         partial.packed, {.cancel = client.cancel, .mostBytes = patch.packedSize});
        if (packed.size != patch.packedSize)
            throw std::runtime_error("Packed size mismatch");
        const std::string digest = applyZstdPatch(partial.packed, base, partial.made, entry.size);
        removeFile(partial.packed);
        verifyWritten(entry.size, digest, entry);
        putInPlace(partial.made, destination, sync);
        return true;
    } catch (const std::exception&) {
        removeQuietly(partial.packed);
        removeQuietly(partial.made);
        return false;
    }
}

}  // namespace

void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom,
               FileSync sync) {
    createFolders(destination.parent_path());
    const auto downloads = client.options.root / kDownloadsFolderName;
    const PartialFiles partial{downloads / toWide(entry.sha256 + ".zst.partial"),
                               downloads / toWide(entry.sha256 + ".partial")};
    // Never resumed: whatever an earlier attempt left is gone before the download starts.
    const auto startPartial = [&] {
        createFolders(downloads);
        removeFile(partial.made);
    };

    const ReuseCandidate candidate = inspectCandidate(reuseFrom, entry);
    if (candidate.size == entry.size && candidate.sha256 == entry.sha256) {
        if (sync == FileSync::withFolder) {
            // Nothing reads a file of a folder that is not complete yet, so the copy is made
            // in place: no partial file, and no rename across folders.
            removeFile(destination);
            copyToNewFile(reuseFrom, destination);
            markExecutableIfProgram(destination, destination);
            startWriteBack(destination);
            return;
        }
        startPartial();
        copyToNewFile(reuseFrom, partial.made);
        putInPlace(partial.made, destination, sync);
        return;
    }
    startPartial();

    if (const ManifestPatch* patch = patchFrom(entry, candidate);
        patch != nullptr &&
        fetchPatched(client, entry, *patch, reuseFrom, partial, destination, sync)) {
        return;
    }
    if (entry.packedSize != 0 && fetchCompressed(client, entry, partial, destination, sync))
        return;

    DownloadedFile raw;
    try {
        raw = downloadFile(client.session, blobUrl(client, entry), partial.made,
                           {.hash = true,
                            .writeBackEarly = true,
                            .cancel = client.cancel,
                            .mostBytes = entry.size});
    } catch (const DownloadTooLarge&) {
        // Refused as any other wrong blob is, only sooner.
        throw std::runtime_error("File hash or size mismatch: " + entry.path);
    }
    verifyWritten(raw.size, raw.sha256, entry);
    putInPlace(partial.made, destination, sync);
}

}  // namespace tl::installer
