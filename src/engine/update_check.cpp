#include "engine/update_check.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "engine/download_file.h"
#include "release/channel_index.h"
#include "release/release_server.h"
#include "release/signed_document.h"
#include "state/atomic_file.h"
#include "state/file_system.h"
#include "state/install_root.h"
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
    downloadFile(client.session, client.options.server + toWide(relativeAddress), temporary);
    std::string bytes = readWholeFile(temporary);
    removeFile(temporary);
    return bytes;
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

        const ChannelIndex index = parseChannelIndex(
            fetchDocument(client, temporary, kChannelIndexAddress), releasePublicKey);
        const auto published = index.find(channel);
        if (published == index.end())
            throw std::runtime_error(name + " has no published build.");

        std::string document;
        try {
            document = fetchDocument(client, temporary, channelManifestAddress(channel));
        } catch (const HttpAccessDenied&) {
            throw;
        } catch (const std::runtime_error& error) {
            // The release server has a channel folder but no Windows build in it.
            if (std::strcmp(error.what(), "Download HTTP status 404") == 0)
                throw std::runtime_error(name + " has no Windows server yet. Try the Dev channel.");
            throw;
        }
        ServerManifest manifest = parseServerManifest(document, releasePublicKey);
        if (manifest.version == published->second)
            return manifest;

        // The index already names a build whose manifest is still being put in place.
        std::this_thread::sleep_for(kRepublishPause);
    }
}

}  // namespace tl::installer
