#include "engine/update_check.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "engine/signing_trust.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "release/channel_index.h"
#include "release/document_limits.h"
#include "release/release_freshness.h"
#include "release/release_server.h"
#include "release/signed_document.h"
#include "state/accepted_release.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr int kMostAttempts = 3;
constexpr std::chrono::milliseconds kRepublishPause{2000};

// One document of the release server, through the one temporary file in the install root.
// A failed fetch leaves the file behind; the next fetch removes it first.
std::string fetchDocument(ReleaseClient& client, const std::filesystem::path& temporary,
                          std::string_view relativeAddress, std::uint64_t mostBytes) {
    removeFile(temporary);
    // Both documents are replaced in place on the server: a cache on the way must ask it.
    try {
        downloadFile(client.session, client.options.server + toWide(relativeAddress), temporary,
                     {.caching = HttpCaching::revalidate, .mostBytes = mostBytes});
    } catch (const DownloadTooLarge&) {
        throw std::runtime_error(oversizedDocumentMessage(relativeAddress, mostBytes));
    }
    std::string bytes = readWholeFile(temporary);
    removeFile(temporary);
    return bytes;
}

// Refuses a replayed or a frozen manifest, then raises the mark for the channel. The mark is
// raised on acceptance, not after an install: a refresh re-signs the installed build, so
// nothing installs, and still its counter must shut out every older manifest.
void acceptOnlyFresh(const std::filesystem::path& root, const std::string& channel,
                     const std::string& name, const ServerManifest& manifest) {
    checkReleaseCounter(name, manifest.released, readAcceptedRelease(root, channel));
    checkExpiry(name, manifest.expires,
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (manifest.released)
        recordAcceptedRelease(root, channel, *manifest.released);
}

bool isSignatureRejection(const std::runtime_error& failure) {
    return std::string_view(failure.what()) == "Manifest signature rejected";
}

// Verifies a document with the keys trusted so far. One that they did not sign may come from
// a store that has moved to signing keys: keys.json is then asked for once, and a signature
// that still does not verify says which keys it was checked against.
template <typename Parse>
auto parseSignedBy(ReleaseClient& client, TrustedSigners& signers, Parse parse) {
    for (;;) {
        try {
            return parse(signers.keys);
        } catch (const std::runtime_error& failure) {
            if (!isSignatureRejection(failure))
                throw;
            if (!signers.askedTheStore) {
                signers = trustedSigningKeys(client);
                continue;
            }
            throw std::runtime_error(std::string(failure.what()) + ": not signed by " +
                                     signers.description + ", which this launcher trusts");
        }
    }
}

}  // namespace

std::string channelDisplayName(const std::string& channel) {
    return channel == "dev" ? "Dev" : "Live";
}

ServerManifest checkForUpdate(ReleaseClient& client) {
    const std::filesystem::path temporary = client.options.root / kManifestPartialFileName;
    const std::string& channel = client.options.channel;
    const std::string name = channelDisplayName(channel);
    TrustedSigners signers = signersBeforeAsking(client);

    for (int attempt = 0;; ++attempt) {
        if (attempt == kMostAttempts)
            throw std::runtime_error(name + " is being published. Retrying later.");

        const std::string indexDocument =
            fetchDocument(client, temporary, kChannelIndexAddress, kMostChannelIndexBytes);
        const ChannelIndex index = parseSignedBy(client, signers, [&](const auto& keys) {
            return parseChannelIndex(indexDocument, keys);
        });
        const auto published = index.find(channel);
        if (published == index.end())
            throw std::runtime_error(name + " has no published build.");

        std::string document;
        try {
            document = fetchDocument(client, temporary, channelManifestAddress(channel),
                                     kMostServerManifestBytes);
        } catch (const HttpStatusError& error) {
            // The release server has a channel folder but no Windows build in it.
            if (error.status == 404)
                throw std::runtime_error(name + " has no Windows server yet. Try the Dev channel.");
            throw;
        }
        ServerManifest manifest = parseSignedBy(
            client, signers, [&](const auto& keys) { return parseServerManifest(document, keys); });
        if (manifest.version == published->second) {
            acceptOnlyFresh(client.options.root, channel, name, manifest);
            return manifest;
        }

        // The index already names a build whose manifest is still being put in place.
        std::this_thread::sleep_for(kRepublishPause);
    }
}

}  // namespace tl::installer
