#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "object_storage/s3_client.h"

namespace tl::installer::publish {

struct SyncSettings {
    // How long an object that left the store stays in the bucket: launchers may still be
    // fetching it, caches may still point at it.
    std::chrono::seconds grace{std::chrono::hours(24 * 7)};
    std::uint64_t multipartThreshold = 64ull << 20;  // larger files go up in parts
    std::uint64_t partSize = 16ull << 20;
    unsigned threads = 4;  // blobs uploaded at once
};

struct SyncResult {
    std::uint64_t uploaded = 0, uploadedBytes = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t deleted = 0;
    std::uint64_t awaitingDeletion = 0;  // gone from the store, still within the grace period
};

// Makes the bucket serve what the store serves. Uploads what the bucket lacks or holds
// differently, stage by stage (blobs, past signing keys, keys.json, channel manifests,
// channels.json), then deletes what left the store once the grace period has passed since
// a sync first found it gone (recorded in the store's sync-state.json, which is not
// served). Holds the store's lock, so that no publisher changes the store meanwhile.
SyncResult syncStore(const std::filesystem::path& store, const S3Client& client,
                     const SyncSettings& settings);

}  // namespace tl::installer::publish
