/*
 * Reads the manifests of a store's channels and builds, then checks the blobs and patches they
 * name against the disk. verifyStore settles which keys to accept, parses the manifests into one
 * map by label, and merges their entries into the maps of expected blobs and patches. After that
 * checkBlob and checkPatch run on several threads and append to one shared Problems list. Findings
 * are collected rather than ending the run, so a single report can show many, and the result is
 * true only when the list stayed empty.
 */
#include "commands/verify.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "common/parallel.h"
#include "engine/apply_patch.h"
#include "engine/file_digest.h"
#include "engine/zstd_decompress.h"
#include "release/channel_index.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "store/key_chain.h"
#include "store/store.h"

namespace tl::installer::publish {
namespace {

// What the manifests say about one blob, merged over the entries that share its SHA-256. A
// packedSize of 0 means that none of them names a compressed copy, so checkBlob looks at the raw
// blob only.
struct ExpectedBlob {
    std::uint64_t size = 0;
    std::uint64_t packedSize = 0;
    std::string usedBy;  // a path and version that names it, for the report
};

// add() takes the lock, but list() hands out the vector itself without one. Call it only when no
// worker can still add, as verifyStore does after both parallel runs have ended.
class Problems {
  public:
    void add(const std::string& problem) {
        std::lock_guard lock(mutex_);
        list_.push_back(problem);
    }
    const std::vector<std::string>& list() const { return list_; }

  private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

// The raw blob is tested from cheap to costly, presence, size, then digest, and only the first
// failure is reported. The compressed copy is judged separately afterwards, even when the raw blob
// is missing or damaged, so one call can add two problems.
void checkBlob(const Store& store, const std::string& sha256, const ExpectedBlob& expected,
               const std::filesystem::path& scratch, Problems& problems) {
    const auto blob = store.blob(sha256);
    std::error_code error;
    const auto size = std::filesystem::file_size(blob, error);
    if (error) {
        problems.add(blob.string() + " is missing (" + expected.usedBy + ")");
    } else if (size != expected.size) {
        problems.add(blob.string() + " holds " + std::to_string(size) + " bytes, not " +
                     std::to_string(expected.size) + " (" + expected.usedBy + ")");
    } else if (fileSha256(blob) != sha256) {
        problems.add(blob.string() + " does not match its SHA-256 (" + expected.usedBy + ")");
    }
    if (expected.packedSize == 0)
        return;

    const auto packed = store.compressedBlob(sha256);
    const auto packedSize = std::filesystem::file_size(packed, error);
    if (error) {
        problems.add(packed.string() + " is missing (" + expected.usedBy + ")");
        return;
    }
    if (packedSize != expected.packedSize) {
        problems.add(packed.string() + " holds " + std::to_string(packedSize) +
                     " bytes, not the packedSize " + std::to_string(expected.packedSize) + " (" +
                     expected.usedBy + ")");
        return;
    }
    // Decompressed with the launcher's own code, then compared with the digest.
    TemporaryFile unpacked(Store::temporaryIn(scratch));
    // An exception from decompressing or hashing becomes a problem of this blob. Let out, it would
    // make forEachInParallel stop handing out work, and verifyStore would end without its report.
    try {
        decompressZstdFile(packed, unpacked.path(), expected.size);
        if (fileSha256(unpacked.path()) != sha256) {
            problems.add(packed.string() + " does not decompress to its blob (" + expected.usedBy +
                         ")");
        }
    } catch (const std::exception& failure) {
        problems.add(packed.string() + ": " + failure.what() + " (" + expected.usedBy + ")");
    }
}

// One patch a manifest names: sha256 is the blob it makes and from the blob it starts with. size
// is the length of the made blob, packedSize that of the patch file itself.
struct ExpectedPatch {
    std::string sha256, from;
    std::uint64_t size = 0;
    std::uint64_t packedSize = 0;
    std::uint64_t segment = 0;
    std::string usedBy;
};

// Applied with the launcher's own code to the base's raw blob, then compared with the digest.
void checkPatch(const Store& store, const ExpectedPatch& expected,
                const std::filesystem::path& scratch, Problems& problems) {
    const auto patch = store.patchBlob(expected.sha256, expected.from);
    std::error_code error;
    const auto size = std::filesystem::file_size(patch, error);
    if (error) {
        problems.add(patch.string() + " is missing (" + expected.usedBy + ")");
        return;
    }
    if (size != expected.packedSize) {
        problems.add(patch.string() + " holds " + std::to_string(size) +
                     " bytes, not the packedSize " + std::to_string(expected.packedSize) + " (" +
                     expected.usedBy + ")");
        return;
    }
    // Only the presence of the base is tested here; checkBlob hashes it if some manifest entry
    // names the same SHA-256.
    if (!std::filesystem::exists(store.blob(expected.from), error)) {
        problems.add(patch.string() + " has no base " + store.blob(expected.from).string() + " (" +
                     expected.usedBy + ")");
        return;
    }
    TemporaryFile result(Store::temporaryIn(scratch));
    try {
        if (applyZstdPatch(patch, store.blob(expected.from), result.path(), expected.size,
                           expected.segment) != expected.sha256) {
            problems.add(patch.string() + " does not make its blob from its base (" +
                         expected.usedBy + ")");
        }
    } catch (const std::exception& failure) {
        problems.add(patch.string() + ": " + failure.what() + " (" + expected.usedBy + ")");
    }
}

}  // namespace

// A document that cannot be read is reported and left out. With an unusable channels.json the
// index stays empty and no channel manifest is read, yet the builds and their blobs are still
// checked.
bool verifyStore(const std::filesystem::path& storeFolder, const std::string& publicKey,
                 std::ostream& report) {
    const Store store(storeFolder);
    Problems problems;
    // Labels look like stable/server.json or builds/1.4.0/server.json. readManifest returns
    // pointers into this map, which std::map keeps valid while more manifests are added.
    std::map<std::string, ServerManifest> manifests;  // by where they were read

    // Served documents must verify with the signing keys launchers accept now; the builds'
    // own manifests with any key the store ever named, since they stay as they were signed.
    std::vector<std::string> servedKeys{publicKey};
    std::vector<std::string> buildKeys{publicKey};
    // When readStoreSigningKeys returns nothing, both lists keep publicKey as their one key.
    // Expired keys are reported but still used, so the rest of the store gets checked too.
    try {
        if (const auto keys = readStoreSigningKeys(store, publicKey)) {
            servedKeys = keys->keys;
            buildKeys = keysReadingStore(store, publicKey);
            const auto now =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            if (now >= keys->expires) {
                problems.add(store.root().string() + "/keys.json expired at " +
                             formatRfc3339Utc(keys->expires) + "; run tellur-publish delegate");
            }
            report << "signing keys: keys.json version " << keys->version << ", root "
                   << keys->root.substr(0, 16) << "..., " << keys->keys.size()
                   << " signing key(s), expires " << formatRfc3339Utc(keys->expires) << "\n";
        }
    } catch (const std::exception& error) {
        problems.add(store.root().string() + "/keys.json: " + error.what());
    }

    // Records the problem itself and returns null, so callers need only skip the file. The keys
    // are a parameter because channel manifests are held to servedKeys and the builds' own to
    // buildKeys.
    auto readManifest = [&](const std::filesystem::path& file, const std::string& label,
                            const std::vector<std::string>& keys) -> const ServerManifest* {
        if (!std::filesystem::exists(file)) {
            problems.add(file.string() + " is missing");
            return nullptr;
        }
        try {
            return &(manifests[label] = parseServerManifest(readSmallFile(file), keys));
        } catch (const std::exception& error) {
            problems.add(file.string() + ": " + error.what());
            // No empty entry may stay behind for a manifest that failed: the loop that collects
            // blobs dereferences launcher in each one.
            manifests.erase(label);
            return nullptr;
        }
    };

    ChannelIndex index;
    if (!std::filesystem::exists(store.channelIndex())) {
        problems.add(store.channelIndex().string() + " is missing");
    } else {
        try {
            index = parseChannelIndex(readSmallFile(store.channelIndex()), servedKeys);
        } catch (const std::exception& error) {
            problems.add(store.channelIndex().string() + ": " + error.what());
        }
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::map<std::string, std::string> stamps;  // by channel, for the report
    for (const auto& [channel, version] : index) {
        const auto file = store.channelManifest(channel);
        const ServerManifest* manifest = readManifest(file, channel + "/server.json", servedKeys);
        if (!manifest)
            continue;
        // The index and the manifest are separate signed files, so both can verify and still
        // disagree, say 1.5.0 in one and 1.4.0 in the other. The manifest stays in the map either
        // way and its blobs are checked.
        if (manifest->version != version) {
            problems.add(file.string() + " holds version " + manifest->version +
                         " but channels.json names " + version + " for " + channel);
        }
        // The same rule as a launcher's, which would refuse it now.
        if (manifest->expires && now >= *manifest->expires) {
            problems.add(file.string() + " expired at " + formatRfc3339Utc(*manifest->expires) +
                         "; run tellur-publish refresh --channel " + channel);
        }
        if (manifest->released)
            stamps[channel] += ", release " + std::to_string(*manifest->released);
        if (manifest->expires)
            stamps[channel] += ", expires " + formatRfc3339Utc(*manifest->expires);
    }
    std::error_code error;
    // With the error_code overload a store without a builds folder gives an empty loop instead of
    // an exception. The folder name is the expected version: builds/1.4.0 must hold a manifest for
    // 1.4.0.
    for (const auto& entry : std::filesystem::directory_iterator(storeFolder / "builds", error)) {
        const std::string version = entry.path().filename().string();
        const auto file = store.buildManifest(version);
        const ServerManifest* manifest =
            readManifest(file, "builds/" + version + "/server.json", buildKeys);
        if (manifest && manifest->version != version) {
            problems.add(file.string() + " holds version " + manifest->version);
        }
    }

    // Merged by digest, so a blob shared by several channels and builds is hashed once.
    std::map<std::string, ExpectedBlob> blobs;
    // Keyed by the made blob and its base, since one blob may have patches from several older
    // ones.
    std::map<std::pair<std::string, std::string>, ExpectedPatch> patches;
    for (const auto& [label, manifest] : manifests) {
        std::vector<ManifestFile> entries{*manifest.launcher};
        entries.insert(entries.end(), manifest.files.begin(), manifest.files.end());
        for (const auto& entry : entries) {
            const std::string usedBy = entry.path + " in " + label;
            for (const auto& patch : entry.patches) {
                const auto [at, added] =
                    patches.emplace(std::pair(entry.sha256, patch.from),
                                    ExpectedPatch{entry.sha256, patch.from, entry.size,
                                                  patch.packedSize, patch.segment, usedBy});
                // emplace leaves an existing entry as it was, so checkPatch works with the numbers
                // of the first manifest, and a later packedSize that differs has to be reported
                // here.
                if (!added && at->second.packedSize != patch.packedSize) {
                    problems.add(usedBy + " gives the packedSize " +
                                 std::to_string(patch.packedSize) + " for the patch from " +
                                 patch.from + " of " + at->second.usedBy + " with " +
                                 std::to_string(at->second.packedSize));
                }
            }
            const auto [at, added] =
                blobs.emplace(entry.sha256, ExpectedBlob{entry.size, entry.packedSize, usedBy});
            if (added)
                continue;
            if (at->second.size != entry.size) {
                problems.add(usedBy + " gives the size " + std::to_string(entry.size) +
                             " for the blob of " + at->second.usedBy + " with " +
                             std::to_string(at->second.size));
            }
            // Zero on either side is no conflict: one manifest may name the compressed copy where
            // another does not.
            if (entry.packedSize != 0 && at->second.packedSize != 0 &&
                entry.packedSize != at->second.packedSize) {
                problems.add(usedBy + " gives the packedSize " + std::to_string(entry.packedSize) +
                             " for the blob of " + at->second.usedBy + " with " +
                             std::to_string(at->second.packedSize));
            }
            // A later entry can supply the compressed size: after 0 and then 400 the blob is
            // expected with 400, and its compressed copy is checked as well.
            if (at->second.packedSize == 0)
                at->second.packedSize = entry.packedSize;
        }
    }

    // forEachInParallel hands out indexes, which a map cannot look up directly, so the entries are
    // copied. The threads read this vector without a lock because nothing changes it while they
    // run.
    std::vector<std::pair<std::string, ExpectedBlob>> work(blobs.begin(), blobs.end());
    const unsigned threads = hardwareThreads();
    std::uint64_t bytes = 0, compressed = 0;
    for (const auto& [sha256, expected] : work) {
        bytes += expected.size;
        compressed += expected.packedSize != 0;
    }
    const auto scratch = std::filesystem::temp_directory_path();
    forEachInParallel(work.size(), threads, [&](std::size_t i, unsigned) {
        checkBlob(store, work[i].first, work[i].second, scratch, problems);
    });
    std::vector<ExpectedPatch> patchWork;
    for (const auto& [key, expected] : patches)
        patchWork.push_back(expected);
    forEachInParallel(patchWork.size(), threads, [&](std::size_t i, unsigned) {
        checkPatch(store, patchWork[i], scratch, problems);
    });

    report << "store " << storeFolder.string() << "\n";
    // An unreadable channels.json leads here too; the problems listed below tell the two cases
    // apart.
    if (index.empty())
        report << "channels: none\n";
    for (const auto& [channel, version] : index) {
        report << "channel " << channel << ": " << version << stamps[channel] << "\n";
    }
    report << "checked " << manifests.size() << " manifests, " << blobs.size() << " blobs ("
           << bytes << " bytes), " << compressed << " of them also compressed, " << patches.size()
           << " patches\n";
    // The threads append in whatever order they finish, and sorting keeps that order out of the
    // report.
    std::vector<std::string> found = problems.list();
    std::sort(found.begin(), found.end());
    for (const auto& problem : found)
        report << "problem: " << problem << "\n";
    report << (problems.list().empty() ? "OK"
                                       : std::to_string(problems.list().size()) + " problems")
           << "\n";
    return problems.list().empty();
}

}  // namespace tl::installer::publish
