/*
 * Removes old builds from a store, then the files in blobs/ that they leave unneeded. pruneStore
 * works in two phases under the store lock: it first reads the channel index, the channel
 * manifests and every added build's manifest, sorting builds into kept and removed and collecting
 * the blob names of both groups, and then deletes. Because a manifest that cannot be read throws
 * in the first phase, nothing has been deleted by then. The store history carries the time since
 * which a build has been unnamed from one run to the next, which is what the grace period is
 * measured against.
 */
#include "commands/prune.h"

#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/progress.h"
#include "common/usage_error.h"
#include "platform/files.h"
#include "release/channel_index.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "store/channel_manifest.h"
#include "store/key_chain.h"
#include "store/store.h"
#include "store/store_history.h"

namespace tl::installer::publish {
namespace {

ServerManifest readManifest(const std::filesystem::path& file,
                            const std::vector<std::string>& publicKeys) {
    // Adds the file's path to the error, so that whoever runs the command knows which manifest
    // stopped it.
    try {
        return parseServerManifest(readSmallFile(file), publicKeys);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot prune: " + file.string() + ": " + error.what());
    }
}

// The names in blobs/ that `manifest` needs: each file's blob and .zst, each patch, and the
// raw blob each patch starts from, which verify applies it to.
void addNamed(const ServerManifest& manifest, std::set<std::string>& names) {
    std::vector<ManifestFile> entries{*manifest.launcher};
    entries.insert(entries.end(), manifest.files.begin(), manifest.files.end());
    for (const auto& entry : entries) {
        names.insert(entry.sha256);
        // A packed size of 0 marks a file stored without a compressed blob.
        if (entry.packedSize != 0)
            names.insert(entry.sha256 + ".zst");
        for (const auto& patch : entry.patches) {
            names.insert(entry.sha256 + ".from-" + patch.from + ".zst");
            names.insert(patch.from);
        }
    }
}

std::string joined(const std::vector<std::string>& versions) {
    std::string text;
    for (const auto& version : versions)
        text += (text.empty() ? "" : ", ") + version;
    return text;
}

}  // namespace

std::chrono::seconds parseGrace(const std::string& text) {
    // Handled apart from parseExpiresIn, as is "never", which is no grace period. A UsageError
    // from there is swallowed, so that the message below names --grace rather than another option.
    if (text == "0")
        return std::chrono::seconds(0);
    try {
        if (text != "never") {
            if (const auto length = parseExpiresIn(text))
                return *length;
        }
    } catch (const UsageError&) {
    }
    throw UsageError("--grace must be 0 or a whole number followed by s, m, h or d (such as 7d)");
}

void pruneStore(const PruneRequest& request) {
    const Store store(request.store);
    if (!std::filesystem::exists(request.store / "builds") &&
        !std::filesystem::exists(store.channelIndex())) {
        throw std::runtime_error("no store in " + request.store.string());
    }
    const FileLock lock = lockStore(request.store, StoreCreation::refused);
    // Taken once, so that all builds are judged against the same moment.
    const auto now = secondsNow();
    // Every key that ever signed a document of the store: builds stay as they were signed.
    const std::vector<std::string> keys = keysReadingStore(store, request.publicKey);

    // Without a channel index this stays empty: no build counts as named, and just `keep` and the
    // grace period hold builds back.
    ChannelIndex index;
    if (std::filesystem::exists(store.channelIndex())) {
        try {
            index = parseChannelIndex(readSmallFile(store.channelIndex()), keys);
        } catch (const std::exception& error) {
            throw std::runtime_error("cannot prune: " + store.channelIndex().string() + ": " +
                                     error.what());
        }
    }
    std::set<std::string> named;
    for (const auto& [channel, version] : index)
        named.insert(version);

    // Every manifest is read before anything goes: one that does not verify stops it all.
    std::set<std::string> keptNames, removedNames;
    for (const auto& [channel, version] : index) {
        const ServerManifest channelManifest = readManifest(store.channelManifest(channel), keys);
        // Taken from the channel's own document, so what a launcher can read there keeps its blobs
        // whatever the build manifests say.
        addNamed(channelManifest, keptNames);
        // The build a channel rolls out is as much named by it as the one it fully releases.
        if (channelManifest.rollout)
            named.insert(channelManifest.rollout->version);
    }
    StoreHistory history = readStoreHistory(store);
    bool historyChanged = false;
    std::vector<std::string> kept, removed, waiting;
    std::optional<std::chrono::sys_seconds> nextDue;
    const auto versions = addedVersionsNewestFirst(store);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const std::string& version = versions[i];
        const ServerManifest manifest = readManifest(store.buildManifest(version), keys);
        // The position counts named builds too. With keep 2, versions 5, 4, 3, 2, 1 and a channel
        // naming 2, builds 5 and 4 stay as the newest and 2 as named, while 3 and 1 go on to the
        // grace check.
        if (named.contains(version) || i < request.keep) {
            kept.push_back(version);
            addNamed(manifest, keptNames);
            // Forgets the clock, so a build that loses its name again later gets a whole new grace
            // period.
            historyChanged |= history.unnamedSince.erase(version) > 0;
            continue;
        }
        // A build unnamed before the history was kept: its clock starts now.
        const auto [since, added] = history.unnamedSince.emplace(version, now);
        historyChanged |= added;
        // emplace leaves an earlier time in place, so the clock keeps running between runs. A
        // build unnamed since noon on the 1st is due from noon on the 8th with 7d; with a grace of
        // 0 it goes in the run that first sees it unnamed.
        if (since->second + request.grace <= now) {
            removed.push_back(version);
            addNamed(manifest, removedNames);
        } else {
            kept.push_back(version);
            waiting.push_back(version);
            addNamed(manifest, keptNames);
            nextDue = std::min(nextDue.value_or(since->second + request.grace),
                               since->second + request.grace);
        }
    }
    // Saved even if no build goes, because clocks started in this run must count in the next one.
    if (historyChanged)
        writeStoreHistory(store, history);

    // The documents first: from here on nothing names what follows.
    for (const auto& version : removed) {
        // The manifest goes before the rest of its folder, so an interruption cannot leave a
        // manifest in a half-deleted build.
        std::filesystem::remove(store.buildManifest(version));
        std::filesystem::remove_all(store.buildManifest(version).parent_path());
        history.unnamedSince.erase(version);
    }
    if (!removed.empty()) {
        writeStoreHistory(store, history);
        // On the disk before any blob goes, also across a power cut.
        syncFileSystemOf(store.root());
    }

    // Matches a raw blob, its .zst or a patch by the whole name; files in blobs/ with other names
    // are left alone.
    static const std::regex kBlobName("[0-9a-f]{64}(\\.zst|\\.from-[0-9a-f]{64}\\.zst)?");
    std::uint64_t blobs = 0, patches = 0, bytes = 0, youngUnnamed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store.blobFolder(), error)) {
        const std::string name = entry.path().filename().string();
        // Kept names win: a blob shared by a kept and a removed build stays.
        if (!entry.is_regular_file() || !std::regex_match(name, kBlobName) ||
            keptNames.contains(name)) {
            continue;
        }
        // Files of the builds just removed go at once, whatever their age. Others that no manifest
        // names are judged by their last write, which spares what a recent interrupted add left:
        // with 7d, a file written two days ago is counted and stays.
        if (!removedNames.contains(name)) {
            const auto age =
                std::filesystem::file_time_type::clock::now() - entry.last_write_time();
            if (age < request.grace) {
                ++youngUnnamed;
                continue;
            }
        }
        // The size must be read while the file still exists.
        const auto size = entry.file_size();
        std::filesystem::remove(entry.path());
        (name.find(".from-") != std::string::npos ? patches : blobs) += 1;
        bytes += size;
    }

    reportLine("pruned " + std::to_string(removed.size()) + " builds" +
               (removed.empty() ? "" : " (" + joined(removed) + ")") + ", " +
               std::to_string(blobs) + " blobs and " + std::to_string(patches) + " patches (" +
               readableSize(bytes) + "); kept " + std::to_string(kept.size()) + " builds" +
               (kept.empty() ? "" : " (" + joined(kept) + ")"));
    if (!waiting.empty()) {
        // nextDue is set wherever a build is added to `waiting`, so it holds a value here.
        reportLine("within the grace period: " + joined(waiting) + ", the first due at " +
                   formatRfc3339Utc(*nextDue));
    }
    if (youngUnnamed != 0) {
        reportLine("within the grace period: " + std::to_string(youngUnnamed) +
                   " files in blobs/ that no manifest names");
    }
}

}  // namespace tl::installer::publish
