#include "engine/fetch_file.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "engine/apply_patch.h"
#include "engine/download_file.h"
#include "engine/file_digest.h"
#include "engine/kept_download.h"
#include "engine/zstd_decompress.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "release/release_server.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Files of the active version up to this size are read once, for the digest and the copy
// alike: a build of thousands of small files pays for every call on each of them. What all
// workers hold of them at once is bounded, so that many workers do not raise the peak memory;
// past the bound a file is hashed in blocks and copied by the system, as a large one is.
constexpr std::uint64_t kCopiedFromMemoryUpTo = 64u << 10;
constexpr std::uint64_t kMostCopiedFromMemory = 1u << 20;
std::atomic<std::uint64_t> copiedFromMemory{0};

// A share of that bound, held while the bytes are.
class MemoryShare {
  public:
    MemoryShare() = default;
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    ~MemoryShare() { giveBack(); }

    bool take(std::uint64_t bytes) {
        std::uint64_t seen = copiedFromMemory.load();
        do {
            if (seen + bytes > kMostCopiedFromMemory)
                return false;
        } while (!copiedFromMemory.compare_exchange_weak(seen, seen + bytes));
        held_ = bytes;
        return true;
    }

    void giveBack() {
        copiedFromMemory -= held_;
        held_ = 0;
    }

  private:
    std::uint64_t held_ = 0;
};

// The file of the active version at the same path, read once for the reuse check and the
// patch route alike.
struct ReuseCandidate {
    std::uint64_t size = 0;
    std::string sha256;  // empty when not read
    MemoryShare share;
    std::optional<std::string> bytes;  // its content, when it was read whole
};

// A file of another size is hashed only when it may be the base of a listed patch.
void inspectCandidate(const std::filesystem::path& candidate, const ManifestFile& entry,
                      ReuseCandidate& found) {
    if (candidate.empty())
        return;
    const std::optional<std::uint64_t> size = regularFileSize(candidate);
    if (!size)
        return;
    found.size = *size;
    if (found.size == entry.size && found.size <= kCopiedFromMemoryUpTo &&
        found.share.take(found.size + 1)) {
        FileContent content = readFileWithSha256(candidate, found.size);
        found.sha256 = std::move(content.sha256);
        found.bytes = std::move(content.bytes);
    } else if (found.size == entry.size || !entry.patches.empty()) {
        found.sha256 = fileSha256(candidate);
    }
}

// The reused file at `to`: from memory when it was read whole, else copied.
void copyCandidate(const ReuseCandidate& candidate, const std::filesystem::path& from,
                   const std::filesystem::path& to) {
    if (candidate.bytes)
        copyBytesToNewFile(*candidate.bytes, from, to);
    else
        copyToNewFile(from, to);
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

// The last step of every route: mode and, when asked, the disk before the name; a file made
// in place has its name already.
void putInPlace(const std::filesystem::path& partial, const std::filesystem::path& destination,
                FileSync sync) {
    markExecutableIfProgram(partial, destination);
    if (sync == FileSync::beforeRename)
        syncFile(partial);
    if (partial != destination)
        moveReplacing(partial, destination);
}

NativeString blobUrl(const ReleaseClient& client, const ManifestFile& entry) {
    return client.options.server + toWide(blobAddress(entry.sha256));
}

// The files of one fetch in the downloads folder: a packed body as it arrives (a patch, or a
// large compressed blob kept beside its unpacking), the file that is renamed into place, a
// body an earlier fetch began under its new name while it is continued, and the note that
// says what a kept body is.
struct PartialFiles {
    std::filesystem::path packed;
    std::filesystem::path made;
    std::filesystem::path begun;
    std::filesystem::path note;
};

// Compressed blobs from this size on are kept as they arrive, so that a later run can
// continue one that was cut; smaller ones cost little to fetch again.
constexpr std::uint64_t kKeepPackedFrom = 4u << 20;

// A failure of the transfer, not of the bytes: the route stays, and what arrived is kept for
// the next attempt of this file, in this run or the next.
bool isCut(const std::exception& error) {
    if (dynamic_cast<const HttpTransportError*>(&error) != nullptr ||
        dynamic_cast<const DownloadIncomplete*>(&error) != nullptr ||
        dynamic_cast<const DownloadCancelled*>(&error) != nullptr ||
        dynamic_cast<const ConnectionLimited*>(&error) != nullptr)
        return true;
    const auto* status = dynamic_cast<const HttpStatusError*>(&error);
    return status != nullptr && (status->status == 429 || status->status >= 500);
}

// One route's transfer. A cut keeps the body, if any arrived, with its note, and is thrown
// on; any other failure removes what the route made and lets the next route follow.
struct RouteTransfer {
    std::string route;
    const std::filesystem::path* body = nullptr;  // the file that holds the body as it arrives
    const BodyBegun* begun = nullptr;
    BodyRecord record;
};

// `made` is the file the route makes: the partial one, or the destination itself.
[[noreturn]] void keepCut(const RouteTransfer& transfer, const PartialFiles& partial,
                          const std::filesystem::path& made) {
    removeQuietly(partial.begun);
    if (transfer.body != nullptr && transfer.record.bytes > 0 && fileExists(*transfer.body)) {
        try {
            writeKeptDownload(partial.note, {transfer.route, transfer.record.validator});
        } catch (const std::exception&) {
            removeQuietly(*transfer.body);  // without its note a body is never continued
        }
    }
    if (transfer.body != &made)
        removeQuietly(made);
    throw;
}

// Decompressed while it arrives; a large blob is kept as it arrives as well.
bool fetchCompressed(ReleaseClient& client, const ManifestFile& entry, const PartialFiles& partial,
                     const std::filesystem::path& made, const std::filesystem::path& destination,
                     FileSync sync, RouteTransfer& transfer) {
    const bool keep = entry.packedSize >= kKeepPackedFrom;
    transfer.body = keep ? &partial.packed : nullptr;
    try {
        const DownloadedFile arrived = downloadFile(
            client.session, client.options.server + toWide(compressedBlobAddress(entry.sha256)),
            made,
            {.writeBackEarly = true,
             .cancel = client.cancel,
             .mostBytes = entry.packedSize,
             .unpackedSize = entry.size,
             // The launcher comes alone, after the build, when the process holds the most:
             // the hand-off blocks would add to that peak, and nothing else runs beside it.
             .decoding = sync == FileSync::beforeRename
                             ? DownloadWriting::Decoding::asItArrives
                             : DownloadWriting::Decoding::ownThreadWhenLarge,
             .crowd = client.crowd,
             .begun = transfer.begun,
             .keepBody = transfer.body,
             .record = &transfer.record});
        if (arrived.size != entry.packedSize)
            throw std::runtime_error("Packed size mismatch");
        verifyWritten(entry.size, arrived.sha256, entry);
        removeQuietly(partial.packed);
        removeQuietly(partial.begun);
        putInPlace(made, destination, sync);
        return true;
    } catch (const std::exception& error) {
        if (isCut(error))
            keepCut(transfer, partial, made);
        removeQuietly(made);
        removeQuietly(partial.packed);
        removeQuietly(partial.begun);
        return false;
    }
}

// A patch is downloaded whole, then applied to the base; the result has the entry's size by
// construction, and the digest is of the bytes made.
bool fetchPatched(ReleaseClient& client, const ManifestFile& entry, const ManifestPatch& patch,
                  const std::filesystem::path& base, const PartialFiles& partial,
                  const std::filesystem::path& destination, FileSync sync,
                  RouteTransfer& transfer) {
    transfer.body = &partial.packed;
    try {
        const DownloadedFile packed =
            downloadFile(client.session,
                         client.options.server + toWide(patchBlobAddress(entry.sha256, patch.from)),
                         partial.packed,
                         {.cancel = client.cancel,
                          .mostBytes = patch.packedSize,
                          .crowd = client.crowd,
                          .begun = transfer.begun,
                          .record = &transfer.record});
        removeQuietly(partial.begun);
        if (packed.size != patch.packedSize)
            throw std::runtime_error("Packed size mismatch");
        const std::string digest =
            applyZstdPatch(partial.packed, base, partial.made, entry.size, patch.segment);
        removeFile(partial.packed);
        verifyWritten(entry.size, digest, entry);
        putInPlace(partial.made, destination, sync);
        return true;
    } catch (const std::exception& error) {
        if (isCut(error))
            keepCut(transfer, partial, partial.made);
        removeQuietly(partial.packed);
        removeQuietly(partial.made);
        removeQuietly(partial.begun);
        return false;
    }
}

// The body an earlier fetch kept for the route this fetch takes first, under its begun name;
// anything else an earlier fetch left is removed.
std::optional<BodyBegun> takeKept(const PartialFiles& partial, const std::string& route,
                                  const std::filesystem::path& body) {
    const std::optional<KeptDownload> kept = readKeptDownload(partial.note);
    removeFile(partial.begun);
    std::optional<BodyBegun> begun;
    if (kept && kept->route == route && fileExists(body)) {
        moveReplacing(body, partial.begun);
        begun = BodyBegun{partial.begun, kept->validator};
    }
    removeFile(partial.note);
    removeFile(partial.made);
    removeFile(partial.packed);
    return begun;
}

}  // namespace

void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom,
               FileSync sync) {
    createFolders(destination.parent_path());
    const auto downloads = client.options.root / kDownloadsFolderName;
    const PartialFiles partial{downloads / toWide(entry.sha256 + ".zst.partial"),
                               downloads / toWide(entry.sha256 + ".partial"),
                               downloads / toWide(entry.sha256 + ".begun"),
                               downloads / toWide(entry.sha256 + ".resume")};
    const auto startPartial = [&] {
        createFolders(downloads);
        removeFile(partial.made);
    };

    ReuseCandidate candidate;
    inspectCandidate(reuseFrom, entry, candidate);
    if (candidate.size == entry.size && candidate.sha256 == entry.sha256) {
        if (sync == FileSync::withFolder) {
            // Nothing reads a file of a folder that is not complete yet, so the copy is made
            // in place: no partial file, and no rename across folders. A staged folder starts
            // empty, so a file in the way is removed only when the copy finds one: removing a
            // name locks its folder, which the other workers are filling.
            try {
                copyCandidate(candidate, reuseFrom, destination);
            } catch (const std::filesystem::filesystem_error&) {
                if (!fileExists(destination))
                    throw;
                removeFile(destination);
                copyCandidate(candidate, reuseFrom, destination);
            }
            markExecutableIfProgram(destination, destination);
            return;
        }
        startPartial();
        copyCandidate(candidate, reuseFrom, partial.made);
        putInPlace(partial.made, destination, sync);
        return;
    }
    // Not held while the file is fetched.
    candidate.bytes.reset();
    candidate.share.giveBack();
    createFolders(downloads);

    // The route follows from the manifest and the active build alone, so a body kept by an
    // earlier run is continued by the same route; a route falls back to the next only when
    // its bytes are wrong, never because the transfer was cut.
    const ManifestPatch* patch = patchFrom(entry, candidate);
    const std::string firstRoute = patch != nullptr        ? "patch " + patch->from
                                   : entry.packedSize != 0 ? "compressed"
                                                           : "raw";
    const std::optional<BodyBegun> begun =
        takeKept(partial, firstRoute, firstRoute == "raw" ? partial.made : partial.packed);
    const auto begunFor = [&](const std::string& route) {
        return begun && route == firstRoute ? &*begun : nullptr;
    };

    if (patch != nullptr) {
        RouteTransfer transfer{firstRoute, nullptr, begunFor(firstRoute), {}};
        if (fetchPatched(client, entry, *patch, reuseFrom, partial, destination, sync, transfer))
            return;
    }
    if (entry.packedSize != 0) {
        // A file of a staged build is decoded in place, as a copy is made in place: nothing
        // reads the folder before it is complete, and the downloads folder, where every worker
        // would create and rename a file, stays out of the others' way.
        const std::filesystem::path& made =
            sync == FileSync::withFolder ? destination : partial.made;
        RouteTransfer transfer{"compressed", nullptr, begunFor("compressed"), {}};
        if (fetchCompressed(client, entry, partial, made, destination, sync, transfer))
            return;
    }

    RouteTransfer transfer{"raw", &partial.made, begunFor("raw"), {}};
    DownloadedFile raw;
    try {
        raw = downloadFile(client.session, blobUrl(client, entry), partial.made,
                           {.hash = true,
                            .writeBackEarly = true,
                            .cancel = client.cancel,
                            .mostBytes = entry.size,
                            .crowd = client.crowd,
                            .begun = transfer.begun,
                            .record = &transfer.record});
    } catch (const DownloadTooLarge&) {
        removeQuietly(partial.begun);
        // Refused as any other wrong blob is, only sooner.
        throw std::runtime_error("File hash or size mismatch: " + entry.path);
    } catch (const std::exception& error) {
        if (isCut(error))
            keepCut(transfer, partial, partial.made);
        removeQuietly(partial.begun);
        throw;
    }
    removeQuietly(partial.begun);
    verifyWritten(raw.size, raw.sha256, entry);
    putInPlace(partial.made, destination, sync);
}

}  // namespace tl::installer
