/*
 * Adds a build folder to the store as one signed version. The build is read and hashed first; then
 * the store is locked and the version compared with a manifest already there, and only a new
 * version gets its blobs stored and its manifest signed, parsed back and written. The lists of
 * files, digests and blobs run in parallel: index i is the same file in each, and index 0 is the
 * launcher. A manifest keeps the launcher apart, so its own file list is shifted by one against
 * them.
 */
#include "add.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "build_folder.h"
#include "envelope.h"
#include "keys.h"
#include "pack.h"
#include "parallel.h"
#include "platform/private_file.h"
#include "progress.h"
#include "release/server_manifest.h"
#include "store.h"

namespace tl::installer::publish {
namespace {

nlohmann::ordered_json entryFor(const std::string& path, const StoredBlob& blob) {
    nlohmann::ordered_json entry{{"path", path}, {"size", blob.size}, {"sha256", blob.sha256}};
    // A packedSize of 0 means that the blob has no compressed form; the entry then names neither
    // an encoding nor a packed size.
    if (blob.packedSize != 0) {
        entry["encoding"] = "zstd";
        entry["packedSize"] = blob.packedSize;
    }
    return entry;
}

bool sameFile(const ManifestFile& a, const std::string& path, std::uint64_t size, const std::string& sha256) {
    return a.path == path && a.size == size && a.sha256 == sha256;
}

// True when the manifest in the store describes exactly this build; throws when it holds a
// different build under the same version, since launchers never fetch a version twice.
bool alreadyAdded(const Store& store, const AddRequest& request, const std::string& publicKey,
                  const std::vector<BuildFile>& files, const std::vector<std::string>& digests) {
    const auto file = store.buildManifest(request.version);
    if (!std::filesystem::exists(file)) return false;
    ServerManifest manifest;
    try {
        manifest = parseServerManifest(readSmallFile(file), publicKey);
    } catch (const std::exception& error) {
        throw std::runtime_error(file.string() + " does not verify with this key: " + error.what());
    }
    // The + 1 stands for the launcher: a build of 5 files matches a manifest with a launcher and 4
    // others. The counts are compared before the loop, which could otherwise read past the end of
    // manifest.files.
    bool same = manifest.version == request.version && manifest.notes == request.notes &&
                manifest.launcher && manifest.files.size() + 1 == files.size() &&
                sameFile(*manifest.launcher, files[0].path, files[0].size, digests[0]);
    // Files are compared by position, so the same files in another order would count as different
    // content.
    for (std::size_t i = 1; same && i < files.size(); ++i) {
        same = sameFile(manifest.files[i - 1], files[i].path, files[i].size, digests[i]);
    }
    if (!same) {
        throw std::runtime_error("version " + request.version +
                                 " is already in the store with different content; a version is "
                                 "published once, so give the build a new version");
    }
    return true;
}

}  // namespace

void addBuild(const AddRequest& request, const std::string& privateKeyPem) {
    checkVersion(request.version);
    const BuildFolder build = readBuildFolder(request.build);
    const std::string publicKey = publicKeyHex(privateKeyPem);
    const Store store(request.store);
    const PackSettings settings{request.level, hardwareThreads()};

    // The launcher first, then the files in manifest order.
    std::vector<BuildFile> files{build.launcher};
    files.insert(files.end(), build.files.begin(), build.files.end());
    const auto digests = hashFiles(files, settings);
    // Taken once the build is known to be acceptable: a refused build leaves no trace.
    const FileLock lock = lockStore(request.store);
    // Asked while the lock is held, so that the answer still stands when the manifest is written
    // below.
    if (alreadyAdded(store, request, publicKey, files, digests)) {
        reportLine("version " + request.version + " is already in the store with this content");
        return;
    }

    PackTotals totals;
    const auto blobs = storeBlobs(files, digests, store, settings, totals);
    // An ordered_json keeps its members in the order of insertion, so this order is also the one
    // in the signed text.
    nlohmann::ordered_json body{{"product", "server"}, {"version", request.version}};
    body["launcher"] = entryFor(files[0].path, blobs[0]);
    body["files"] = nlohmann::ordered_json::array();
    for (std::size_t i = 1; i < files.size(); ++i) body["files"].push_back(entryFor(files[i].path, blobs[i]));
    body["notes"] = request.notes;
    const std::string document = signDocument(privateKeyPem, body.dump());
    // What a launcher would refuse is never published.
    parseServerManifest(document, publicKey);

    // Every blob reaches the disk before a manifest can name it.
    syncFileSystemOf(store.blobFolder());
    // The manifest is written last because its presence is what marks a version as added. A run
    // that fails earlier leaves the version free to be added again.
    writeFileAtomically(store.buildManifest(request.version), document);

    std::uint64_t bytes = 0;
    for (const auto& file : files) bytes += file.size;
    reportLine("added " + request.version + ": " + std::to_string(files.size()) + " files, " + readableSize(bytes) +
               "; " + std::to_string(totals.newBlobs) + " new blobs (" + readableSize(totals.newBytes) + "), " +
               std::to_string(totals.compressedBlobs) + " of them also compressed (" +
               readableSize(totals.packedBytes) + "), " + std::to_string(totals.keptBlobs) +
               " already in the store");
}

}  // namespace tl::installer::publish
