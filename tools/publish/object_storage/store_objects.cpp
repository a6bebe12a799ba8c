#include "object_storage/store_objects.h"

#include <algorithm>
#include <string_view>

#include "store/store.h"

namespace tl::installer::publish {
namespace {

// "keys/<version>.json", the version a whole number above 0 without leading zeros.
bool isPastKeysName(std::string_view name) {
    if (!name.starts_with("keys/") || !name.ends_with(".json"))
        return false;
    const std::string_view version = name.substr(5, name.size() - 5 - 5);
    return !version.empty() && version[0] != '0' &&
           std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<UploadStage> servedStage(const std::string& key) {
    const std::string_view name(key);
    if (name.starts_with("blobs/") && isBlobName(name.substr(6)))
        return UploadStage::Blob;
    if (isPastKeysName(name))
        return UploadStage::SigningKeysPast;
    if (key == "keys.json")
        return UploadStage::SigningKeys;
    if (key == "live/server.json" || key == "dev/server.json")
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
