#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "object_storage/s3_client.h"

namespace tl::installer::publish {

// The order in which a store's files reach the bucket, so that a launcher reading it meanwhile
// never finds a document that names a missing object: what documents name first, the
// document that names everything last.
enum class UploadStage {
    Blob,             // blobs/<sha256>, .zst and patches
    SigningKeysPast,  // keys/<version>.json
    SigningKeys,      // keys.json
    ChannelManifest,  // live/server.json, dev/server.json
    ChannelIndex,     // channels.json
};

struct StoreObject {
    std::string key;  // its path in the store, with '/'
    std::filesystem::path file;
    std::uint64_t size = 0;
    UploadStage stage = UploadStage::Blob;
};

// The stage of a key that a web server serves from a store; nothing for every other key
// (builds/, store.json, the lock, temporary files).
std::optional<UploadStage> servedStage(const std::string& key);

// Every served file of the store, in upload order (by stage, then key).
std::vector<StoreObject> servedObjects(const std::filesystem::path& store);

// Blobs and past signing keys never change under their name: caches may keep them for
// good. The documents change with every release: caches must ask again.
ObjectHeaders headersFor(UploadStage stage);

}  // namespace tl::installer::publish
