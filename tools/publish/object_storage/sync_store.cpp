/*
 * Brings a bucket in line with a store in one pass under the store's lock. The store's files are
 * compared with a single listing of the bucket, the differences go up stage by stage, and only
 * then are objects that left the store considered for deletion. MissingSince carries the grace
 * periods from one run to the next through a file in the store, so a deletion usually takes two
 * syncs: one that notes the key as gone and a later one that finds its time is up. An error on the
 * way ends the run with what was already uploaded or deleted left as it is.
 */
#include "object_storage/sync_store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/progress.h"
#include "object_storage/store_objects.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/md5.h"
#include "store/store.h"

namespace tl::installer::publish {
namespace {

constexpr std::uint64_t kLargeFile = 16ull << 20;  // worth a progress line of its own
constexpr auto kPartReportInterval = std::chrono::seconds(2);

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// When each object of a destination that left the store was first found gone, kept in
// the store as {"<destination>": {"<key>": <seconds since 1970>}}.
class MissingSince {
  public:
    // Loads the dates of all destinations but works on one, so that writing the file back keeps
    // the others. No file, or JSON that is not an object, counts as an empty record; text that
    // does not parse throws, since going on would forget every date.
    MissingSince(std::filesystem::path file, std::string destination)
        : file_(std::move(file)), destination_(std::move(destination)) {
        if (const auto text = tryReadWholeFile(file_)) {
            try {
                all_ = nlohmann::json::parse(*text);
            } catch (const nlohmann::json::exception&) {
                throw std::runtime_error(file_.string() + " is damaged; remove it to start the " +
                                         "grace periods of removed objects afresh");
            }
        }
        if (!all_.is_object())
            all_ = nlohmann::json::object();
        if (!all_[destination_].is_object())
            all_[destination_] = nlohmann::json::object();
    }

    // When `key` was first found gone; now, when this is the first time.
    std::int64_t since(const std::string& key, std::int64_t now) {
        auto& entries = all_[destination_];
        // A value that is not an integer is replaced as if the key were new, so the get below
        // cannot meet a wrong type.
        if (!entries.contains(key) || !entries[key].is_number_integer())
            entries[key] = now;
        return entries[key].get<std::int64_t>();
    }

    // Keeps only the keys still gone, and writes the record.
    void keepOnly(const std::vector<std::string>& keys) {
        // Keys not listed lose their date. An object that returns to the store and leaves it again
        // later thus starts a new grace period.
        nlohmann::json kept = nlohmann::json::object();
        for (const auto& key : keys) {
            if (all_[destination_].contains(key))
                kept[key] = all_[destination_][key];
        }
        all_[destination_] = std::move(kept);
        writeFileAtomically(file_, all_.dump(2) + "\n");
    }

  private:
    std::filesystem::path file_;
    std::string destination_;
    nlohmann::json all_;
};

// With `bytes` null only the size is compared. Documents can change without changing size, so for
// them the ETag must also equal the MD5 of the bytes; an ETag formed in another way merely leads
// to another upload.
bool sameObject(const StoreObject& object, const std::string* bytes,
                const std::map<std::string, StoredObject>& bucket) {
    const auto found = bucket.find(object.key);
    if (found == bucket.end() || found->second.size != object.size)
        return false;
    // A blob's name is its content's digest: the size guards against a cut-off upload.
    return bytes == nullptr || found->second.etag == md5Hex(*bytes);
}

}  // namespace

SyncResult syncStore(const std::filesystem::path& store, const S3Client& client,
                     const SyncSettings& settings) {
    if (!fileExists(store / "channels.json"))
        throw std::runtime_error(store.string() + " is not a release store: it has no " +
                                 "channels.json (release a build first)");
    // Held until the function returns, so that listing, uploads, deletions and the record all
    // refer to the same state of the store.
    const auto lock = lockStore(store, StoreCreation::refused);
    const auto objects = servedObjects(store);
    const auto bucket = client.list();
    SyncResult result;

    // What to upload, and the documents' bytes as they are now.
    std::vector<const StoreObject*> pending;
    // The bytes that were compared are the ones uploaded later. Adding to a std::map does not move
    // its elements, so `bytes` stays valid.
    std::map<std::string, std::string> documents;
    std::uint64_t pendingBytes = 0;
    for (const auto& object : objects) {
        const std::string* bytes = nullptr;
        if (object.stage != UploadStage::Blob) {
            documents[object.key] = readSmallFile(object.file);
            bytes = &documents[object.key];
        }
        if (sameObject(object, bytes, bucket)) {
            ++result.unchanged;
        } else {
            pending.push_back(&object);
            pendingBytes += object.size;
        }
    }

    Progress progress("sync: upload", pending.size(), pendingBytes);
    const auto upload = [&](const StoreObject& object) {
        const auto headers = headersFor(object.stage);
        if (object.stage != UploadStage::Blob) {
            client.put(object.key, documents.at(object.key), headers);
        } else if (object.size > settings.multipartThreshold) {
            // Rounds up: 70 MiB in parts of 16 MiB makes 5 parts, the last of 6 MiB.
            const auto parts = (object.size + settings.partSize - 1) / settings.partSize;
            std::uint64_t sentParts = 0;
            auto lastReport = std::chrono::steady_clock::now();
            client.putFileInParts(
                object.key, object.file, object.size, settings.partSize, headers,
                [&](std::uint64_t) {
                    ++sentParts;
                    const auto now = std::chrono::steady_clock::now();
                    // The last part gets no line here, because fileDone reports the whole object
                    // right after it.
                    if (now - lastReport >= kPartReportInterval && sentParts < parts) {
                        lastReport = now;
                        reportLine("sync: upload " + object.key + ": part " +
                                   std::to_string(sentParts) + " of " + std::to_string(parts));
                    }
                });
        } else {
            client.putFile(object.key, object.file, object.size, headers);
        }
        progress.fileDone(object.size, object.size >= kLargeFile
                                           ? object.key + " (" + readableSize(object.size) + ")"
                                           : std::string());
    };
    // Stage by stage: nothing of a later stage goes up before all of the earlier one is there.
    for (std::size_t begin = 0; begin < pending.size();) {
        // Takes the run of equal stages, which the sorted list keeps together: with 3 blobs and 2
        // manifests pending, the runs are [0, 3) and [3, 5). Documents go up on one thread.
        std::size_t end = begin;
        while (end < pending.size() && pending[end]->stage == pending[begin]->stage)
            ++end;
        const unsigned threads = pending[begin]->stage == UploadStage::Blob ? settings.threads : 1;
        // The order of stages rests on this call returning only when all its uploads are done.
        forEachInParallel(end - begin, threads,
                          [&](std::size_t index, unsigned) { upload(*pending[begin + index]); });
        result.uploaded += end - begin;
        begin = end;
    }
    result.uploadedBytes = pendingBytes;
    progress.finish(std::to_string(result.unchanged) + " unchanged");

    // Then what left the store: the documents that named it are already replaced above.
    std::map<std::string, bool> inStore;
    for (const auto& object : objects)
        inStore[object.key] = true;
    std::vector<std::pair<UploadStage, std::string>> gone;
    for (const auto& [key, stored] : bucket) {
        // Keys without a stage are not the store's, so whatever else lies below the prefix is
        // never deleted.
        const auto stage = servedStage(key);
        if (stage && !inStore.count(key))
            gone.emplace_back(*stage, key);
    }
    // Documents before the blobs they might name.
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) {
        // Compares stages in reverse of the upload order, so channels.json would go first and
        // blobs last.
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    // The endpoint is part of the name, so equal bucket names on two endpoints keep separate
    // dates.
    MissingSince missing(store / "sync-state.json",
                         client.destination().endpoint + " " + client.destination().name());
    const auto now = unixSeconds(std::chrono::system_clock::now());
    std::vector<std::string> waiting, due;
    for (const auto& [stage, key] : gone) {
        // With the default grace of 604800 seconds, a key first found gone at 1000000 is due from
        // 1604800 on. A grace of 0 makes it due in the sync that first misses it.
        const auto since = missing.since(key, now);
        (now - since >= settings.grace.count() ? due : waiting).push_back(key);
    }
    // Recorded before anything is deleted, so that an interrupted sync keeps the dates.
    std::vector<std::string> stillGone = waiting;
    stillGone.insert(stillGone.end(), due.begin(), due.end());
    missing.keepOnly(stillGone);
    for (const auto& key : due) {
        client.remove(key);
        ++result.deleted;
    }
    // Reached only when every removal returned. If one throws, the due keys keep their old dates
    // and the next sync tries them again at once.
    missing.keepOnly(waiting);
    result.awaitingDeletion = waiting.size();
    if (!gone.empty()) {
        reportLine("sync: " + std::to_string(result.deleted) + " objects deleted, " +
                   std::to_string(result.awaitingDeletion) +
                   " left the store and stay for the grace period");
    }
    return result;
}

}  // namespace tl::installer::publish
