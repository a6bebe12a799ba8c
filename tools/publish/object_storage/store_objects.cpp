/*
 * Decides which files of a store belong in a bucket and how they are served. Everything hangs on
 * the key: servedStage maps it to an upload stage or refuses it, servedObjects walks the store and
 * keeps the regular files whose keys pass, and headersFor derives the caching from the stage
 * alone. The sort compares stages by their order in UploadStage, so moving an enumerator changes
 * the order of uploads.
 */
#include "object_storage/store_objects.h"

#include <algorithm>
#include <regex>

namespace tl::installer::publish {

// The patterns must match the whole key: a digest in capitals or with a ".tmp" ending gets no
// stage, and neither does keys/0.json or keys/01.json.
std::optional<UploadStage> servedStage(const std::string& key) {
    static const std::regex blob("blobs/[0-9a-f]{64}(\\.zst|\\.from-[0-9a-f]{64}\\.zst)?");
    static const std::regex pastKeys("keys/[1-9][0-9]*\\.json");
    static const std::regex manifest("(live|dev)/server\\.json");
    if (std::regex_match(key, blob))
        return UploadStage::Blob;
    if (std::regex_match(key, pastKeys))
        return UploadStage::SigningKeysPast;
    if (key == "keys.json")
        return UploadStage::SigningKeys;
    if (std::regex_match(key, manifest))
        return UploadStage::ChannelManifest;
    if (key == "channels.json")
        return UploadStage::ChannelIndex;
    return std::nullopt;
}

std::vector<StoreObject> servedObjects(const std::filesystem::path& store) {
    std::vector<StoreObject> objects;
    const auto consider = [&](const std::filesystem::path& file, const std::string& key) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(file, error);
        // A fixed name that the store lacks, such as dev/server.json, ends here too and is left
        // out without an error.
        if (error || !std::filesystem::is_regular_file(status))
            return;  // links are not part of a store
        const auto stage = servedStage(key);
        if (!stage)
            return;
        objects.push_back({key, file, std::filesystem::file_size(file), *stage});
    };
    for (const char* folder : {"blobs", "keys"}) {
        std::error_code error;
        std::filesystem::directory_iterator entries(store / folder, error);
        if (error)
            continue;  // a store without signing keys has no keys/
        for (const auto& entry : entries)
            consider(entry.path(), std::string(folder) + "/" + entry.path().filename().string());
    }
    for (const char* key : {"keys.json", "live/server.json", "dev/server.json", "channels.json"})
        consider(store / key, key);
    // directory_iterator yields entries in no fixed order; keys are unique, so the key settles the
    // order within a stage.
    std::sort(objects.begin(), objects.end(), [](const StoreObject& a, const StoreObject& b) {
        return a.stage != b.stage ? a.stage < b.stage : a.key < b.key;
    });
    return objects;
}

ObjectHeaders headersFor(UploadStage stage) {
    const bool immutable = stage == UploadStage::Blob || stage == UploadStage::SigningKeysPast;
    return {"application/octet-stream",
            immutable ? "public, max-age=31536000, immutable" : "no-cache"};
}

}  // namespace tl::installer::publish
