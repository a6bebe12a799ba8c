#include "engine/update_check.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/document_fetch.h"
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
#include "release/rollout.h"
#include "release/signed_document.h"
#include "state/accepted_release.h"
#include "state/current_version.h"
#include "state/install_root.h"
#include "state/kept_document.h"
#include "state/root_identity.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr int kMostAttempts = 3;
constexpr std::chrono::milliseconds kRepublishPause{2000};

// One document of the release server, as it arrived or, when the server says it has not
// changed, as the root kept it.
struct FetchedDocument {
    std::string bytes;
    bool kept = false;  // the root's copy, which the server confirmed
    DocumentValidators validators;
    bool underQuery = false;  // asked for past caches: not kept
};

enum class AskFor { changesOnly, wholeDocument };

// Fetches through the one temporary file in the install root. A failed fetch leaves the file
// behind; the next fetch removes it first.
FetchedDocument fetchDocument(ReleaseClient& client, const std::filesystem::path& temporary,
                              std::string_view relativeAddress, std::uint64_t mostBytes,
                              AskFor askFor, const std::string& query = {}) {
    std::optional<KeptDocument> kept;
    if (askFor == AskFor::changesOnly && query.empty())
        kept = readKeptDocument(client.options.root, relativeAddress);
    // Validators of another server's copy say nothing about this one's.
    if (kept && kept->url != toNarrow(client.options.server + toWide(relativeAddress)))
        kept.reset();
    const DocumentValidators keptValidators =
        kept ? DocumentValidators{kept->etag, kept->lastModified} : DocumentValidators{};

    FetchedBytes fetched =
        fetchDocumentBytes(client, temporary, relativeAddress,
                           {.mostBytes = mostBytes,
                            .query = query,
                            .unlessUnchanged = keptValidators.empty() ? nullptr : &keptValidators});
    if (fetched.answer.notModified)
        return {std::move(kept->bytes), true, keptValidators};
    return {std::move(fetched.bytes), false, fetched.answer.validators, !query.empty()};
}

// Keeps an accepted document for the next check's conditional request. Only a cache: when it
// cannot be written, the next check fetches the document whole.
void keepAccepted(ReleaseClient& client, std::string_view relativeAddress,
                  const FetchedDocument& document) {
    if (document.kept)
        return;
    if (document.validators.empty() || document.underQuery) {
        forgetKeptDocument(client.options.root, relativeAddress);
        return;
    }
    try {
        keepDocument(client.options.root, relativeAddress,
                     {toNarrow(client.options.server + toWide(relativeAddress)),
                      document.validators.etag, document.validators.lastModified, document.bytes});
    } catch (const std::exception&) {
        forgetKeptDocument(client.options.root, relativeAddress);
    }
}

// Fetches a document and checks it with `accept`. A kept copy that the server confirmed is
// checked exactly as a fresh one; one that fails (altered on disk, replaced by an older
// signed copy, expired) is dropped and the document is fetched whole, and that copy decides.
// `usedKept` tells whether the accepted document was the kept copy.
template <typename Accept>
auto fetchAccepted(ReleaseClient& client, const std::filesystem::path& temporary,
                   std::string_view relativeAddress, std::uint64_t mostBytes, AskFor askFor,
                   const std::string& query, bool& usedKept, Accept accept) {
    FetchedDocument document =
        fetchDocument(client, temporary, relativeAddress, mostBytes, askFor, query);
    usedKept = document.kept;
    if (document.kept) {
        try {
            return accept(document);
        } catch (const std::exception&) {
            forgetKeptDocument(client.options.root, relativeAddress);
        }
        usedKept = false;
        document = fetchDocument(client, temporary, relativeAddress, mostBytes,
                                 AskFor::wholeDocument, query);
    }
    return accept(document);
}

// Refuses a replayed or a frozen manifest, then raises the mark for the channel. The mark is
// raised on acceptance, not after an install: a refresh re-signs the installed build, so
// nothing installs, and still its counter must shut out every older manifest.
// A manifest with the counter already accepted must be the manifest accepted with it: another
// one comes from a second store publishing under the same counter.
void acceptOnlyFresh(const std::filesystem::path& root, const std::string& channel,
                     const std::string& name, const ServerManifest& manifest,
                     const std::string& document, RootRecord record = RootRecord::accepted) {
    const auto accepted = readAcceptedManifest(root, channel);
    checkReleaseCounter(name, manifest.released,
                        accepted ? std::optional(accepted->released) : std::nullopt);
    const std::string digest = sha256Hex(document);
    if (accepted && accepted->manifestSha256 && manifest.released == accepted->released)
        checkSameRelease(name, accepted->released, digest, *accepted->manifestSha256);
    checkExpiry(name, manifest.expires,
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (manifest.released && record == RootRecord::accepted)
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
auto parseSignedBy(ReleaseClient& client, const TrustAsking& asking, TrustedSigners& signers,
                   Parse parse) {
    for (;;) {
        try {
            return parse(signers.keys);
        } catch (const std::runtime_error& failure) {
            if (!isSignatureRejection(failure))
                throw;
            if (!signers.askedTheStore) {
                signers = trustedSigningKeys(client, asking);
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

PublishedBuilds fetchPublishedBuilds(ReleaseClient& client, const std::filesystem::path& temporary,
                                     RootRecord record) {
    const bool recording = record == RootRecord::accepted;
    const std::string& channel = client.options.channel;
    const std::string name = channelDisplayName(channel);
    const TrustAsking asking{temporary, record};
    TrustedSigners signers = signersBeforeAsking(client, asking);

    bool disagreed = false;
    AskFor askForIndex = recording ? AskFor::changesOnly : AskFor::wholeDocument;
    for (int attempt = 0;;) {
        if (attempt == kMostAttempts)
            throw std::runtime_error(name + " is being published. Retrying later.");

        bool keptIndex = false;
        bool keptManifest = false;
        const ChannelIndex index = fetchAccepted(
            client, temporary, kChannelIndexAddress, kMostChannelIndexBytes, askForIndex, {},
            keptIndex, [&](const FetchedDocument& document) {
                ChannelIndex parsed = parseSignedBy(client, asking, signers, [&](const auto& keys) {
                    return parseChannelIndex(document.bytes, keys);
                });
                if (recording)
                    keepAccepted(client, kChannelIndexAddress, document);
                return parsed;
            });
        const auto published = index.find(channel);
        if (published == index.end())
            throw std::runtime_error(name + " has no published build.");

        const std::string address = channelManifestAddress(channel);
        std::optional<ServerManifest> found;
        try {
            found = fetchAccepted(
                client, temporary, address, kMostServerManifestBytes,
                recording ? AskFor::changesOnly : AskFor::wholeDocument,
                disagreed ? pastCaches(published->second) : std::string(), keptManifest,
                [&](const FetchedDocument& document) -> std::optional<ServerManifest> {
                    ServerManifest parsed =
                        parseSignedBy(client, asking, signers, [&](const auto& keys) {
                            return parseServerManifest(document.bytes, keys);
                        });
                    if (parsed.version != published->second) {
                        // The server's copy may be a step behind the index. A kept copy is
                        // asked for whole again before the check waits for it to catch up:
                        // one fetch, and only while a channel is being republished.
                        if (document.kept)
                            throw std::runtime_error("Kept manifest is not the published one");
                        return std::nullopt;
                    }
                    // Checked here already, so that a kept copy that fails is fetched whole
                    // and nothing refused is kept; the caller checks what it returns again.
                    acceptOnlyFresh(client.options.root, channel, name, parsed, document.bytes,
                                    record);
                    if (recording)
                        keepAccepted(client, address, document);
                    parsed.document = document.bytes;
                    return parsed;
                });
        } catch (const HttpStatusError& error) {
            // The release server has a channel folder but no Windows build in it.
            if (error.status == 404)
                throw std::runtime_error(name + " has no Windows server yet. Try the Dev channel.");
            throw;
        }
        if (!found) {
            // A kept index that disagrees with the manifest is asked for whole before the
            // channel counts as being republished.
            if (keptIndex) {
                askForIndex = AskFor::wholeDocument;
                continue;
            }
            // The index already names a build whose manifest is still being put in place, or
            // a cache on the way still holds the old one.
            disagreed = true;
            std::this_thread::sleep_for(kRepublishPause);
            ++attempt;
            continue;
        }
        ServerManifest manifest = std::move(*found);
        PublishedBuilds builds{std::move(manifest), std::nullopt};
        if (const auto& rollout = builds.released.rollout) {
            // The rollout's build has its own manifest, signed as the channel's documents are.
            ServerManifest rolled = parseSignedBy(client, asking, signers, [&](const auto& keys) {
                return parseServerManifest(rollout->manifest, keys);
            });
            if (rolled.version != rollout->version) {
                throw std::runtime_error(name + " rolls out " + rollout->version +
                                         " with the manifest of " + rolled.version);
            }
            // Kept once: the channel's document needs it no more.
            rolled.document = std::move(builds.released.rollout->manifest);
            builds.rollout = std::move(rolled);
        }
        return builds;
    }
}

ServerManifest checkForUpdate(ReleaseClient& client) {
    const std::filesystem::path& root = client.options.root;
    const std::string& channel = client.options.channel;
    // Made on the first check, that of the first install, and kept from then on.
    const std::string identity = rootIdentity(root);
    PublishedBuilds builds = fetchPublishedBuilds(client, root / kManifestPartialFileName);
    // The counter and the expiry of the channel's document vouch for the rollout it carries.
    acceptOnlyFresh(root, channel, channelDisplayName(channel), builds.released,
                    builds.released.document);
    if (builds.rollout &&
        takesRollout(*builds.released.rollout, readCurrentVersion(root), identity)) {
        return std::move(*builds.rollout);
    }
    return std::move(builds.released);
}

}  // namespace tl::installer
