/*
 * Adds a build folder to the store as one signed version, with patches for the files that earlier
 * builds hold with other content. The build is read and hashed before the store is locked; a
 * manifest already there under the version then decides between nothing to do, an error and a new
 * build. For a new build the blobs come first, then the patches, which need the blob sizes, and
 * the manifest last. The lists of files, digests and blobs run in parallel, with the launcher at
 * index 0.
 */
#include "commands/add.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/parallel.h"
#include "common/progress.h"
#include "engine/apply_patch.h"
#include "pack/pack.h"
#include "pack/patch.h"
#include "platform/files.h"
#include "release/server_manifest.h"
#include "store/build_folder.h"
#include "store/envelope.h"
#include "store/key_chain.h"
#include "store/keys.h"
#include "store/store.h"

namespace tl::installer::publish {
namespace {

using PatchSizes = std::map<std::string, std::map<std::string, std::uint64_t>>;

// The defaults serve the launcher, whose entry carries no patches.
nlohmann::ordered_json entryFor(const std::string& path, const StoredBlob& blob,
                                const std::vector<PatchBase>& bases = {},
                                const PatchSizes& patches = {}) {
    nlohmann::ordered_json entry{{"path", path}, {"size", blob.size}, {"sha256", blob.sha256}};
    if (blob.packedSize != 0) {
        entry["encoding"] = "zstd";
        entry["packedSize"] = blob.packedSize;
    }
    // The outer key is the hash of the new content and the inner key the hash of the base. Two
    // paths with the same bytes thus find the same patches, but each lists only those from its own
    // bases.
    const auto made = patches.find(blob.sha256);
    if (made == patches.end())
        return entry;
    auto list = nlohmann::ordered_json::array();
    auto segmented = nlohmann::ordered_json::array();
    for (const auto& base : bases) {
        // A base may have no patch, for instance when the patch was not worth keeping; it is then
        // left out of the entry.
        const auto patch = made->second.find(base.sha256);
        if (patch == made->second.end())
            continue;
        // A patch in segments goes in a list of its own, which earlier launchers ignore.
        const std::uint64_t segment = patchSegmentSize(base.size, blob.size);
        // The limit holds for each list on its own. A full list skips this base instead of ending
        // the loop, since a later base may belong in the other list. Earlier bases win the places.
        auto& into = segment == 0 ? list : segmented;
        if (into.size() == kMaxManifestPatches)
            continue;
        into.push_back({{"from", base.sha256}, {"packedSize", patch->second}});
        if (segment != 0)
            into.back()["segment"] = segment;
    }
    // An empty list is left out, so an entry without patches has the same members as one made
    // before any patch existed.
    if (!list.empty())
        entry["patches"] = list;
    if (!segmented.empty())
        entry["segmentedPatches"] = segmented;
    return entry;
}

// One job per changed content, with the bases of every path that holds it, in order.
std::vector<PatchJob> patchJobs(const std::vector<BuildFile>& files,
                                const std::vector<StoredBlob>& blobs,
                                const std::map<std::string, std::vector<PatchBase>>& bases) {
    std::vector<PatchJob> jobs;
    // Maps a content hash to an index in jobs. An index stays valid when the vector grows, where a
    // pointer would not.
    std::map<std::string, std::size_t> bySha;
    // Starts after the launcher, for which no patches are made.
    for (std::size_t i = 1; i < files.size(); ++i) {
        const auto found = bases.find(files[i].path);
        if (found == bases.end())
            continue;
        const StoredBlob& blob = blobs[i];
        // For a new hash, jobs.size() is the index that the push_back below will fill. For a known
        // one, emplace keeps the old index: if two paths hold content X and their bases are P and
        // Q, the result is one job for X with bases P and Q.
        const auto [at, added] = bySha.emplace(blob.sha256, jobs.size());
        // The third value is the size a download has without a patch, which is the raw size when
        // there is no compressed blob. The path is that of the first file with this content.
        if (added)
            jobs.push_back({blob.sha256,
                            blob.size,
                            blob.packedSize != 0 ? blob.packedSize : blob.size,
                            {},
                            files[i].path});
        // Taken only after the push_back, which may move the jobs and leave an earlier reference
        // dangling.
        auto& jobBases = jobs[at->second].bases;
        for (const auto& base : found->second) {
            const bool known =
                std::any_of(jobBases.begin(), jobBases.end(),
                            [&](const PatchBase& b) { return b.sha256 == base.sha256; });
            // A base shared by several paths is entered once, and content that did not change
            // needs no patch. A job can therefore end up with no bases.
            if (!known && base.sha256 != blob.sha256)
                jobBases.push_back(base);
        }
    }
    return jobs;
}

// Called only when the size or the hash differs, so equal sizes mean that the hash does.
std::string sizeChange(std::uint64_t before, std::uint64_t after) {
    if (before == after)
        return "same size, other content";
    return std::to_string(before) + " bytes in the store, " + std::to_string(after) + " now";
}

// What differs between the build added before under a version and this one, one item each.
std::vector<std::string> differences(const ServerManifest& stored, const AddRequest& request,
                                     const std::vector<BuildFile>& files,
                                     const std::vector<std::string>& digests) {
    std::vector<std::string> found;
    if (stored.version != request.version)
        found.push_back("the version (its manifest holds " + stored.version + ")");
    if (stored.notes != request.notes) {
        found.push_back("the notes (\"" + stored.notes + "\" in the store, \"" + request.notes +
                        "\" now)");
    }
    // The launcher is files[0]; the store's manifest names it on its own.
    std::map<std::string, const ManifestFile*> before;
    // The map points into the stored manifest, which must outlive it. Looking files up by path
    // makes their order in the manifest irrelevant.
    if (stored.launcher)
        before[stored.launcher->path] = &*stored.launcher;
    for (const auto& file : stored.files)
        before[file.path] = &file;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto old = before.find(files[i].path);
        if (old == before.end()) {
            found.push_back(files[i].path + " (new)");
            continue;
        }
        if (old->second->size != files[i].size || old->second->sha256 != digests[i])
            found.push_back(files[i].path + " (" + sizeChange(old->second->size, files[i].size) +
                            ")");
        // Each path found in the new build is taken out, so what is left after the loop was in the
        // stored build only.
        before.erase(old);
    }
    for (const auto& [path, file] : before)
        found.push_back(path + " (removed)");
    return found;
}

// Shows ten items at most, to keep the error readable: 12 items give the first ten and then " and
// 2 more".
std::string listed(const std::vector<std::string>& items) {
    constexpr std::size_t kMostShown = 10;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < kMostShown; ++i)
        text += (i == 0 ? "" : ", ") + items[i];
    if (items.size() > kMostShown)
        text += " and " + std::to_string(items.size() - kMostShown) + " more";
    return text;
}

// True when the manifest in the store describes exactly this build; throws, saying what
// differs, when it holds a different build under the same version, since launchers never
// fetch a version twice.
bool alreadyAdded(const Store& store, const AddRequest& request,
                  const std::vector<std::string>& publicKeys, const std::vector<BuildFile>& files,
                  const std::vector<std::string>& digests) {
    const auto file = store.buildManifest(request.version);
    if (!std::filesystem::exists(file))
        return false;
    ServerManifest manifest;
    try {
        manifest = parseServerManifest(readSmallFile(file), publicKeys);
    } catch (const std::exception& error) {
        // A manifest that cannot be read or parsed stops the add with its path and the cause; it
        // is not treated as absent, which would let it be overwritten.
        throw std::runtime_error(file.string() + " does not verify with this key: " + error.what());
    }
    const auto changes = differences(manifest, request, files, digests);
    if (!changes.empty()) {
        throw std::runtime_error(
            "version " + request.version + " is already in the store with different content: " +
            listed(changes) + "; a version is published once, so give the build a new version");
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
    const FileLock lock = lockStore(request.store, StoreCreation::allowed);
    // These keys read the manifests already in the store, both for the comparison and for the
    // patch bases. The new manifest is checked further down against the signing key alone.
    const std::vector<std::string> readingKeys = keysReadingStore(store, publicKey);
    if (alreadyAdded(store, request, readingKeys, files, digests)) {
        reportLine("version " + request.version + " is already in the store with this content");
        return;
    }

    PackTotals totals;
    const auto blobs = storeBlobs(files, digests, store, settings, totals);
    // Gives, for each path, the contents to patch from. Paths without an entry get no patch job
    // and no patch list.
    const auto bases = patchBases(store, readingKeys, request.version, request.patchFromVersions);
    PatchTotals patchTotals;
    // Must follow storeBlobs, because each job carries its blob's packed size. Patches have a
    // compression level of their own but share the thread count with the blobs.
    const auto patches = storePatches(patchJobs(files, blobs, bases), store,
                                      PackSettings{request.patchLevel, settings.threads},
                                      request.patchMemory, patchTotals);
    nlohmann::ordered_json body{{"product", "server"}, {"version", request.version}};
    body["launcher"] = entryFor(files[0].path, blobs[0]);
    body["files"] = nlohmann::ordered_json::array();
    // An lvalue of the same type as found->second, so that the conditional below yields a
    // reference; a temporary there would copy the bases for each file.
    static const std::vector<PatchBase> none;
    for (std::size_t i = 1; i < files.size(); ++i) {
        const auto found = bases.find(files[i].path);
        body["files"].push_back(entryFor(files[i].path, blobs[i],
                                         found == bases.end() ? none : found->second, patches));
    }
    body["notes"] = request.notes;
    const std::string document = signDocument(privateKeyPem, body.dump());
    // What a launcher would refuse is never published.
    parseServerManifest(document, publicKey);

    // Every blob reaches the disk before a manifest can name it.
    syncFileSystemOf(store.blobFolder());
    // Its presence is what alreadyAdded looks for, so it is written last: a run that fails earlier
    // leaves the version free to be added again.
    writeFileAtomically(store.buildManifest(request.version), document);

    // The sum of the uncompressed sizes, launcher included and files with equal content counted
    // each time. The blob and patch figures come from the totals instead.
    std::uint64_t bytes = 0;
    for (const auto& file : files)
        bytes += file.size;
    reportLine("added " + request.version + ": " + std::to_string(files.size()) + " files, " +
               readableSize(bytes) + "; " + std::to_string(totals.newBlobs) + " new blobs (" +
               readableSize(totals.newBytes) + "), " + std::to_string(totals.compressedBlobs) +
               " of them also compressed (" + readableSize(totals.packedBytes) + "), " +
               std::to_string(totals.keptBlobs) + " already in the store; " +
               std::to_string(patchTotals.made) + " new patches (" +
               readableSize(patchTotals.madeBytes) + "), " + std::to_string(patchTotals.kept) +
               " already in the store, " + std::to_string(patchTotals.dropped) +
               " not worth keeping");
}

}  // namespace tl::installer::publish
