/*
 * Builds a text report on a store from four sources: the verification, the channel index with its
 * manifests, the release history and a count of the files held. Verification runs first into a
 * buffer, and its verdict alone decides the closing line and the returned value. The later reads
 * catch their own failures, so that a damaged store still yields a report with as much as could be
 * read.
 */
#include "commands/status.h"

#include <sstream>
#include <vector>

#include "commands/verify.h"
#include "release/channel_index.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "store/key_chain.h"
#include "store/store.h"
#include "store/store_history.h"

namespace tl::installer::publish {
namespace {

// `bytes` covers the regular files of the blob folder, patches and .zst files included, but
// nothing under "builds".
struct Holdings {
    std::uint64_t builds = 0, blobs = 0, patches = 0, bytes = 0;
};

// Passing `error` makes a folder that cannot be opened look empty instead of throwing, so a store
// without builds or blobs counts as zero.
Holdings holdings(const Store& store) {
    Holdings held;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store.root() / "builds", error))
        held.builds += entry.is_directory();
    for (const auto& entry : std::filesystem::directory_iterator(store.blobFolder(), error)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        // The patch test comes first, so a patch whose name ends in .zst still counts as a patch.
        // Other .zst files add to the bytes but not to the blobs: "a", "a.zst" and "b.from-a" make
        // one blob, one patch and the bytes of all three.
        if (name.find(".from-") != std::string::npos)
            ++held.patches;
        else if (!name.ends_with(".zst"))
            ++held.blobs;
        held.bytes += entry.file_size();
    }
    return held;
}

std::string channelLine(const Store& store, const std::string& channel, const ChannelIndex& index,
                        const std::vector<std::string>& keys, const StoreHistory& history) {
    const auto named = index.find(channel);
    if (named == index.end())
        return channel + ": nothing released";
    // The version comes from the index, so it is shown even if the manifest cannot be read; the
    // catch below then adds to this line instead of replacing it.
    std::string line = channel + ": " + named->second;
    try {
        const ServerManifest manifest =
            parseServerManifest(readSmallFile(store.channelManifest(channel)), keys);
        line += manifest.released ? ", release " + std::to_string(*manifest.released)
                                  : ", no release counter";
        const auto released = history.channels.find(channel);
        // The history's time is used only if it belongs to the version the index names; otherwise
        // it would date a different build.
        line += released != history.channels.end() && released->second.version == named->second
                    ? ", released " + formatRfc3339Utc(released->second.at)
                    : ", released at an unknown time";
        line +=
            manifest.expires ? ", expires " + formatRfc3339Utc(*manifest.expires) : ", no expiry";
        if (const auto& rollout = manifest.rollout) {
            line += "; rolling out " + rollout->version + " to " +
                    std::to_string(rollout->percent) + "%" + (rollout->halted ? ", halted" : "");
        }
    } catch (const std::exception&) {
        line += ", its manifest does not verify";
    }
    return line;
}

std::string signingKeysLine(const Store& store, const std::string& rootKey) {
    try {
        const auto keys = readStoreSigningKeys(store, rootKey);
        if (!keys)
            return "signing keys: none (the root key signs everything)";
        std::string line = "signing keys: keys.json version " + std::to_string(keys->version) +
                           ", root " + keys->root.substr(0, 16) + "...,";
        for (const auto& key : keys->keys)
            line += " " + key.substr(0, 16) + "...";
        return line + ", expires " + formatRfc3339Utc(keys->expires);
    } catch (const std::exception& error) {
        // The error text takes the place of the line, so unreadable keys do not end the report.
        return std::string("signing keys: ") + error.what();
    }
}

}  // namespace

bool reportStatus(const std::filesystem::path& storeFolder, const std::string& publicKey,
                  std::ostream& report) {
    const Store store(storeFolder);
    std::ostringstream verification;
    const bool sound = verifyStore(storeFolder, publicKey, verification);

    // If the store's keys cannot be read, the given public key stays as the only one to check
    // documents against.
    std::vector<std::string> keys{publicKey};
    try {
        keys = keysReadingStore(store, publicKey);
    } catch (const std::exception&) {
        // verify lists what is wrong with the keys.
    }
    ChannelIndex index;
    // A missing channels.json counts as read: the index stays empty and both channels show
    // "nothing released". Only a file that exists but fails to parse leaves this false.
    bool indexRead = !std::filesystem::exists(store.channelIndex());
    try {
        if (!indexRead) {
            index = parseChannelIndex(readSmallFile(store.channelIndex()), keys);
            indexRead = true;
        }
    } catch (const std::exception&) {
        // Its failure is listed among the problems below.
    }
    StoreHistory history;
    try {
        // On failure the history stays empty, and released channels show an unknown time.
        history = readStoreHistory(store);
    } catch (const std::exception& error) {
        report << "history: " << error.what() << "\n";
    }
    report << "store " << storeFolder.string() << "\n";
    if (indexRead) {
        for (const char* channel : {"live", "dev"})
            report << channelLine(store, channel, index, keys, history) << "\n";
    } else {
        report << "channels: " << store.channelIndex().string() << " does not verify\n";
    }
    report << signingKeysLine(store, publicKey) << "\n";
    const Holdings held = holdings(store);
    report << "holds " << held.builds << " builds, " << held.blobs << " blobs and " << held.patches
           << " patches in " << held.bytes << " bytes\n";

    std::istringstream lines(verification.str());
    for (std::string line; std::getline(lines, line);) {
        // Only the problems are passed on from the buffered verification; its other lines are
        // dropped.
        if (line.starts_with("problem: "))
            report << line << "\n";
    }
    report << (sound ? "OK" : "the store does not verify: run tellur-publish verify") << "\n";
    return sound;
}

}  // namespace tl::installer::publish
