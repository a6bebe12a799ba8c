#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Only one publisher at a time writes into a store: two would lose each other's channel
// update. Creates the store folder when missing; throws when another publisher holds it.
// The lock file is never served.
FileLock lockStore(const std::filesystem::path& store);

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

}  // namespace tl::installer::publish
