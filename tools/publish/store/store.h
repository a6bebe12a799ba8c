#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"

namespace tl::installer::publish {

// The folder a web server serves: channels.json, <channel>/server.json, blobs/ and, not
// served, builds/<version>/server.json for every added build.
class Store {
  public:
    explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path channelIndex() const;
    std::filesystem::path channelManifest(std::string_view channel) const;
    std::filesystem::path buildManifest(std::string_view version) const;
    std::filesystem::path blobFolder() const;
    std::filesystem::path blob(std::string_view sha256) const;
    std::filesystem::path compressedBlob(std::string_view sha256) const;
    std::filesystem::path patchBlob(std::string_view sha256, std::string_view baseSha256) const;

    // A fresh name in `folder` for a file being written; the web server never serves it.
    static std::filesystem::path temporaryIn(const std::filesystem::path& folder);

  private:
    std::filesystem::path root_;
};

// Whether a command may make a new store. Only add, publish and delegate do, so that a mistyped
// --store shows at once instead of leaving a stray folder behind.
enum class StoreCreation { allowed, refused };

// Whether `folder` holds a store: its blobs, its builds or its signed documents.
bool isStore(const std::filesystem::path& folder);

// Throws, naming the folder, when `folder` holds no store.
void requireStore(const std::filesystem::path& folder);

// Only one publisher at a time writes into a store: two would lose each other's channel
// update. Throws when another publisher holds it. Where no store is, it makes one when
// `creation` allows and says so in a line of its own ("created a new store in DIR"), and
// otherwise throws as requireStore does. The lock file is never served.
FileLock lockStore(const std::filesystem::path& store, StoreCreation creation);

// Replaces `target` with `bytes` in one step: a temporary file beside it, flushed, renamed
// over it and the folder flushed. Creates the folder when missing.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a small file.
std::string readSmallFile(const std::filesystem::path& file);

// Removes a temporary file on every exit path unless it was given its final name.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Gives the file its final name, replacing whatever holds it.
    void commit(const std::filesystem::path& target);
    // The file was moved away by other means.
    void release() { committed_ = true; }

  private:
    std::filesystem::path path_;
    bool committed_ = false;
};

// The added builds, newest first: by the time their manifest was written, then by name.
std::vector<std::string> addedVersionsNewestFirst(const Store& store);

}  // namespace tl::installer::publish
