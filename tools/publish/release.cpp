/*
 * Makes an added build the current version of a channel. The build's manifest is verified with the
 * public half of the given private key, its blobs are looked up on disk, and the very text that
 * was read becomes the channel's manifest; only the channel index is signed anew. These checks
 * come before the first of the two writes, so a refused release leaves both served files as they
 * were.
 */
#include "release.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "build_folder.h"
#include "command_line.h"
#include "envelope.h"
#include "keys.h"
#include "progress.h"
#include "release/channel_index.h"
#include "release/server_manifest.h"
#include "store.h"

namespace tl::installer::publish {
namespace {

// Compares the sizes on disk with the manifest, without hashing contents. The manifest must name a
// launcher, which is checked like any other file.
void checkBlobsPresent(const Store& store, const ServerManifest& manifest) {
    std::vector<ManifestFile> entries{*manifest.launcher};
    entries.insert(entries.end(), manifest.files.begin(), manifest.files.end());
    for (const auto& entry : entries) {
        // With an error code a missing blob does not throw, so it ends in the same message as a
        // blob of the wrong size.
        std::error_code error;
        if (std::filesystem::file_size(store.blob(entry.sha256), error) != entry.size || error) {
            throw std::runtime_error("the store lacks the blob of " + entry.path + " (" +
                                     store.blob(entry.sha256).string() + "); add the build again");
        }
        // With a packedSize of 0 no compressed blob is looked for.
        if (entry.packedSize != 0 &&
            (std::filesystem::file_size(store.compressedBlob(entry.sha256), error) != entry.packedSize || error)) {
            throw std::runtime_error("the store lacks the compressed blob of " + entry.path + " (" +
                                     store.compressedBlob(entry.sha256).string() + ")");
        }
    }
}

}  // namespace

void checkChannel(const std::string& channel) {
    if (channel != "live" && channel != "dev") throw UsageError("--channel must be live or dev");
}

void releaseBuild(const std::filesystem::path& storeFolder, const std::string& channel, const std::string& version,
                  const std::string& privateKeyPem) {
    // Both values go into store paths below, so they are checked first.
    checkChannel(channel);
    checkVersion(version);
    const Store store(storeFolder);
    const std::string publicKey = publicKeyHex(privateKeyPem);
    // Held from reading the channel index to replacing it, so no other release is lost.
    const FileLock lock = lockStore(storeFolder);
    const auto manifestFile = store.buildManifest(version);
    if (!std::filesystem::exists(manifestFile)) {
        throw std::runtime_error("version " + version + " is not in the store " + storeFolder.string() +
                                 "; add it first");
    }
    const std::string manifest = readSmallFile(manifestFile);
    try {
        const ServerManifest parsed = parseServerManifest(manifest, publicKey);
        // The signature does not tell under which version the manifest was filed, so the two are
        // compared.
        if (parsed.version != version) throw std::runtime_error("it holds version " + parsed.version);
        checkBlobsPresent(store, parsed);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot release " + manifestFile.string() + ": " + error.what());
    }

    ChannelIndex index;
    // Without an index the first release starts an empty one. An index that fails to parse stops
    // the release, since starting over would lose the other channel's entry.
    if (std::filesystem::exists(store.channelIndex())) {
        try {
            index = parseChannelIndex(readSmallFile(store.channelIndex()), publicKey);
        } catch (const std::exception& error) {
            throw std::runtime_error(store.channelIndex().string() + " does not verify with this key: " +
                                     error.what());
        }
    }
    const auto previous = index.find(channel);
    // Copied now, because the assignment below overwrites the string that `previous` points to.
    const std::string before = previous == index.end() ? "nothing" : previous->second;
    index[channel] = version;

    writeFileAtomically(store.channelManifest(channel), manifest);
    writeFileAtomically(store.channelIndex(), signDocument(privateKeyPem, nlohmann::json(index).dump()));
    reportLine("released " + version + " on " + channel + " (was " + before + ")");
}

}  // namespace tl::installer::publish
