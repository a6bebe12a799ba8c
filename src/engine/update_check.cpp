#include "engine/update_check.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "engine/shown_url.h"
#include "release/channel_index.h"
#include "release/release_freshness.h"
#include "release/release_server.h"
#include "release/signed_document.h"
#include "state/accepted_release.h"
#include "state/atomic_file.h"
#include "state/file_system.h"
#include "state/install_root.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr int kMostAttempts = 3;
constexpr std::chrono::milliseconds kRepublishPause{2000};

// One document of the release server, through the one temporary file in the install root.
// A failed fetch leaves the file behind; the next fetch removes it first.
std::string fetchDocument(ReleaseClient& client, const std::filesystem::path& temporary,
                          std::string_view relativeAddress) {
    removeFile(temporary);
    // Both documents are replaced in place on the server: a cache on the way must ask it.
    downloadFile(client.session, client.options.server + toWide(relativeAddress), temporary,
                 {.caching = HttpCaching::revalidate});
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

// A document signed with another key than the built-in one is the usual mistake of a store
// made for another launcher: the message says which key this one wants.
template <typename Parse>
auto parsedWithKeyHint(const ReleaseClient& client, std::string_view relativeAddress, Parse parse) {
    try {
        return parse();
    } catch (const SignatureRejected& rejected) {
        const std::string url = shownUrl(toNarrow(client.options.server + toWide(relativeAddress)));
        throw SignatureRejected(
            withDetail(rejected.what(), url + " is not signed by the key this launcher trusts (" +
                                            std::string(releasePublicKey.substr(0, 16)) + "...)"));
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

    for (int attempt = 0;; ++attempt) {
        if (attempt == kMostAttempts)
            throw std::runtime_error(name + " is being published. Retrying later.");

        const std::string indexDocument = fetchDocument(client, temporary, kChannelIndexAddress);
        const ChannelIndex index = parsedWithKeyHint(client, kChannelIndexAddress, [&] {
            return parseChannelIndex(indexDocument, releasePublicKey);
        });
        const auto published = index.find(channel);
        if (published == index.end())
            throw std::runtime_error(name + " has no published build.");

        std::string document;
        try {
            document = fetchDocument(client, temporary, channelManifestAddress(channel));
        } catch (const HttpStatusError& error) {
            // The release server has a channel folder but no Windows build in it.
            if (error.status == 404)
                throw std::runtime_error(name + " has no Windows server yet. Try the Dev channel.");
            throw;
        }
        ServerManifest manifest = parsedWithKeyHint(client, channelManifestAddress(channel), [&] {
            return parseServerManifest(document, releasePublicKey);
        });
        if (manifest.version == published->second) {
            acceptOnlyFresh(client.options.root, channel, name, manifest);
            return manifest;
        }

        // The index already names a build whose manifest is still being put in place.
        std::this_thread::sleep_for(kRepublishPause);
    }
}

}  // namespace tl::installer
