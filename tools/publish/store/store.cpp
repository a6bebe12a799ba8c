/*
 * Maps a store's contents to paths under one root, and guards how they are written. A writer first
 * takes the lock through lockStore, which also decides whether a missing store may be made. Files
 * are then written under a temporary name in the target's own folder and moved into place, so the
 * target's name never stands for a half-written file. The list of added builds is read from the
 * folders under builds/, not from an index.
 */
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/progress.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "release/release_server.h"

namespace tl::installer::publish {

std::filesystem::path Store::channelIndex() const {
    return root_ / std::string(kChannelIndexAddress);
}

std::filesystem::path Store::channelManifest(std::string_view channel) const {
    return root_ / channelManifestAddress(channel);
}

std::filesystem::path Store::buildManifest(std::string_view version) const {
    // The version is used as the folder name as it stands; addedVersionsNewestFirst relies on this
    // when it turns folder names back into versions.
    return root_ / "builds" / std::string(version) / std::string(kManifestFileName);
}

std::filesystem::path Store::blobFolder() const {
    return root_ / "blobs";
}

std::filesystem::path Store::blob(std::string_view sha256) const {
    return root_ / blobAddress(sha256);
}

std::filesystem::path Store::compressedBlob(std::string_view sha256) const {
    return root_ / compressedBlobAddress(sha256);
}

std::filesystem::path Store::patchBlob(std::string_view sha256, std::string_view baseSha256) const {
    return root_ / patchBlobAddress(sha256, baseSha256);
}

std::filesystem::path Store::temporaryIn(const std::filesystem::path& folder) {
    // The random tag is drawn once per process and the atomic counter grows with each call, even
    // across threads. With tag 4071 the first two names are ".tmp-4071-0" and ".tmp-4071-1". Only
    // a name is made here, no file.
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long processTag = std::random_device{}();
    return folder / (".tmp-" + std::to_string(processTag) + "-" + std::to_string(counter++));
}

bool isStore(const std::filesystem::path& folder) {
    std::error_code error;
    // One of these is enough, so a store that is only partly filled is still recognised.
    // publish.lock is not among them: a folder holding nothing else does not count as a store. An
    // entry that cannot be examined counts as absent.
    for (const char* name : {"blobs", "builds", "channels.json", "store.json", "keys.json"}) {
        if (std::filesystem::exists(folder / name, error))
            return true;
    }
    return false;
}

void requireStore(const std::filesystem::path& folder) {
    if (isStore(folder))
        return;
    std::error_code error;
    const std::string what =
        std::filesystem::exists(folder, error) ? " holds no store" : " does not exist";
    throw std::runtime_error("no store in " + folder.string() + ": the folder" + what +
                             "; check --store (only add, publish and delegate make a new store)");
}

FileLock lockStore(const std::filesystem::path& store, StoreCreation creation) {
    if (!isStore(store)) {
        // requireStore repeats the check that just failed and throws its message, before any
        // folder is created.
        if (creation == StoreCreation::refused)
            requireStore(store);
        std::filesystem::create_directories(store);
        reportLine("created a new store in " + store.string());
    }
    // Comes after the folder is made, because the lock file lies inside it. An empty result is
    // reported at once instead of waiting for the other publisher.
    auto lock = FileLock::tryAcquire(store / "publish.lock");
    if (!lock) {
        throw std::runtime_error("another tellur-publish is writing to " + store.string() +
                                 "; try again when it has finished");
    }
    return std::move(*lock);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::create_directories(target.parent_path());
    // Placed beside the target because a rename replaces a file in one step only within one file
    // system.
    const auto temporary = Store::temporaryIn(target.parent_path());
    AtomicFile file(target, temporary, "cannot write " + temporary.string());
    file.write(bytes);
    file.commit();
}

std::string readSmallFile(const std::filesystem::path& file) {
    auto content = tryReadWholeFile(file);
    if (!content)
        throw std::runtime_error("cannot read " + file.string());
    // The move is needed to avoid copying the text: *content is an lvalue, which a plain return
    // would copy.
    return std::move(*content);
}

TemporaryFile::~TemporaryFile() {
    if (committed_)
        return;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor that may run while another exception unwinds.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void TemporaryFile::commit(const std::filesystem::path& target) {
    moveReplacing(path_, target);
    // Set only once the move has succeeded; if it throws, the destructor still removes the
    // temporary file.
    committed_ = true;
}

std::vector<std::string> addedVersionsNewestFirst(const Store& store) {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code error;
    // With the error code, a missing builds folder gives an empty range, and so an empty list
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(store.root() / "builds", error)) {
        const std::string version = entry.path().filename().string();
        std::error_code timeError;
        // An entry without a readable manifest time is left out, such as a build folder that has
        // no manifest yet.
        const auto time = std::filesystem::last_write_time(store.buildManifest(version), timeError);
        if (!timeError)
            found.emplace_back(time, version);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Equal times fall back to the names in descending text order, not by number: "1.9" comes
        // before "1.10". This keeps the result independent of the directory's order.
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::vector<std::string> versions;
    for (const auto& [time, version] : found)
        versions.push_back(version);
    return versions;
}

}  // namespace tl::installer::publish
