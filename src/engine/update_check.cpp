#include "engine/update_check.h"

#include <cctype>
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
#include "platform/sha256.h"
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

std::string documentSha256(const std::string& document) {
    Sha256 hash;
    hash.update(document.data(), document.size());
    const auto digest = hash.finish();
    return toHex(digest.data(), digest.size());
}

// One document of the release server, through the one temporary file in the install root.
// A failed fetch leaves the file behind; the next fetch removes it first.
std::string fetchDocument(ReleaseClient& client, const std::filesystem::path& temporary,
                          std::string_view relativeAddress, std::uint64_t mostBytes,
                          const std::string& query = {}) {
    removeFile(temporary);
    // Both documents are replaced in place on the server: a cache on the way must ask it.
    try {
        downloadFile(client.session,
                     client.options.server + toWide(relativeAddress) + toWide(query), temporary,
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
// A manifest with the counter already accepted must be the manifest accepted with it: another
// one comes from a second store publishing under the same counter.
void acceptOnlyFresh(const std::filesystem::path& root, const std::string& channel,
                     const std::string& name, const ServerManifest& manifest,
                     const std::string& document) {
    const auto accepted = readAcceptedManifest(root, channel);
    checkReleaseCounter(name, manifest.released,
                        accepted ? std::optional(accepted->released) : std::nullopt);
    const std::string digest = documentSha256(document);
    if (accepted && accepted->manifestSha256 && manifest.released == accepted->released)
        checkSameRelease(name, accepted->released, digest, *accepted->manifestSha256);
    checkExpiry(name, manifest.expires,
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (manifest.released)
        recordAcceptedRelease(root, channel, *manifest.released, digest);
}

// A query that names the version the index expects, so that a cache which keeps the old
// manifest whatever "no-cache" says has no copy under this address; a server for plain files
// ignores it.
std::string pastCaches(const std::string& version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string query = "?v=";
    for (const char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '-' || c == '_' || c == '~') {
            query.push_back(c);
        } else {
            query.push_back('%');
            query.push_back(kHex[byte >> 4]);
            query.push_back(kHex[byte & 15]);
        }
    }
    return query;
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

    bool disagreed = false;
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
                                     kMostServerManifestBytes,
                                     disagreed ? pastCaches(published->second) : std::string());
        } catch (const HttpStatusError& error) {
            // The release server has a channel folder but no Windows build in it.
            if (error.status == 404)
                throw std::runtime_error(name + " has no Windows server yet. Try the Dev channel.");
            throw;
        }
        ServerManifest manifest = parseSignedBy(
            client, signers, [&](const auto& keys) { return parseServerManifest(document, keys); });
        if (manifest.version == published->second) {
            acceptOnlyFresh(client.options.root, channel, name, manifest, document);
            return manifest;
        }

        // The index already names a build whose manifest is still being put in place, or a
        // cache on the way still holds the old one.
        disagreed = true;
        std::this_thread::sleep_for(kRepublishPause);
    }
}

}  // namespace tl::installer
