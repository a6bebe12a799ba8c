/*
 * Changes what a channel offers: releases a build fully, rolls it out to a percentage, halts a
 * rollout, or signs the current document anew. Each of these opens a SigningSession, which locks
 * the store and checks the key, then reads channels.json, makes a newly stamped server.json and
 * replaces the file atomically. channels.json names the fully released build, and server.json must
 * describe that same version; a build being rolled out lives inside server.json under the rollout
 * key. A full release is the one path that rewrites channels.json as well and records the change
 * in the store history.
 */
#include "commands/release.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/progress.h"
#include "common/usage_error.h"
#include "release/channel_index.h"
#include "release/release_time.h"
#include "release/rollout.h"
#include "release/server_manifest.h"
#include "store/build_folder.h"
#include "store/channel_manifest.h"
#include "store/envelope.h"
#include "store/key_chain.h"
#include "store/keys.h"
#include "store/store.h"
#include "store/store_history.h"

namespace tl::installer::publish {
namespace {

void checkBlobsPresent(const Store& store, const ServerManifest& manifest) {
    std::vector<ManifestFile> entries{*manifest.launcher};
    entries.insert(entries.end(), manifest.files.begin(), manifest.files.end());
    for (const auto& entry : entries) {
        std::error_code error;
        // Compares sizes without hashing the contents, which catches missing and truncated blobs
        // cheaply. If file_size fails, it sets `error`, which is tested after the comparison.
        if (std::filesystem::file_size(store.blob(entry.sha256), error) != entry.size || error) {
            throw std::runtime_error("the store lacks the blob of " + entry.path + " (" +
                                     store.blob(entry.sha256).string() + "); add the build again");
        }
        // A packed size of 0 means the file has no compressed blob to look for.
        if (entry.packedSize != 0 && (std::filesystem::file_size(store.compressedBlob(entry.sha256),
                                                                 error) != entry.packedSize ||
                                      error)) {
            throw std::runtime_error("the store lacks the compressed blob of " + entry.path + " (" +
                                     store.compressedBlob(entry.sha256).string() + ")");
        }
    }
}

ChannelIndex readIndex(const Store& store, const std::vector<std::string>& publicKeys) {
    ChannelIndex index;
    // A store without channels.json has released nothing yet, which is an empty index and not an
    // error.
    if (!std::filesystem::exists(store.channelIndex()))
        return index;
    try {
        return parseChannelIndex(readSmallFile(store.channelIndex()), publicKeys);
    } catch (const std::exception& error) {
        throw std::runtime_error(store.channelIndex().string() +
                                 " does not verify with this key: " + error.what());
    }
}

std::string stampDescription(const std::string& document, const std::string& publicKey) {
    // One key is enough here, because callers pass a document that was just signed with the
    // session's key.
    const ServerManifest manifest = parseServerManifest(document, publicKey);
    std::string text = "release " + std::to_string(manifest.released.value_or(0));
    text += manifest.expires ? ", expires " + formatRfc3339Utc(*manifest.expires) : ", no expiry";
    return text;
}

constexpr std::size_t kSignatureLine = 129;  // 128 hex characters and a line feed

// The channel's server.json, checked to describe what channels.json names.
std::string channelDocument(const Store& store, const std::string& channel,
                            const std::string& published,
                            const std::vector<std::string>& readingKeys,
                            const std::string& purpose) {
    const auto file = store.channelManifest(channel);
    try {
        std::string document = readSmallFile(file);
        const ServerManifest manifest = parseServerManifest(document, readingKeys);
        // The two files can disagree when a full release was interrupted between writing them.
        // Rollout, halt and refresh then refuse, while a new full release writes both files again.
        if (manifest.version != published) {
            throw std::runtime_error("it holds version " + manifest.version +
                                     " but channels.json names " + published);
        }
        return document;
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot " + purpose + " " + file.string() + ": " + error.what());
    }
}

// `document` with its "rollout" key set to `rollout`, signed again and then stamped.
std::string withRollout(const Store& store, const std::string& document, const Rollout& rollout,
                        const std::string& privateKeyPem,
                        const std::optional<std::string>& expiresIn) {
    // The body starts after the signature line. ordered_json keeps the other keys in their order;
    // an existing rollout entry is replaced and a new one goes at the end.
    auto body = nlohmann::ordered_json::parse(document.substr(kSignatureLine));
    body[kRolloutKey] = rolloutJson(rollout);
    return stampChannelManifest(store, signDocument(privateKeyPem, body.dump()), privateKeyPem,
                                expiresIn);
}

std::string rolloutDescription(const Rollout& rollout, const std::string& released) {
    // Gives for example "1.3 on 20% (1.2 fully released)".
    return rollout.version + " on " + std::to_string(rollout.percent) + "% (" + released +
           " fully released)";
}

// What every command that signs a channel's documents starts from: the store locked from
// reading the channel index to replacing it, so that no other release is lost and no counter
// is handed out twice, with the signing key checked.
struct SigningSession {
    Store store;
    std::string publicKey;
    // Held as long as the session lives, so a caller must keep the session until its last file is
    // written.
    FileLock lock;
    // Wider than publicKey: documents signed earlier with another key of the store must still be
    // readable.
    std::vector<std::string> readingKeys;

    ChannelIndex index() const { return readIndex(store, readingKeys); }
};

SigningSession openSigningSession(const std::filesystem::path& storeFolder,
                                  const std::string& privateKeyPem) {
    Store store(storeFolder);
    std::string publicKey = publicKeyHex(privateKeyPem);
    FileLock lock = lockStore(storeFolder, StoreCreation::refused);
    // Checked under the lock, as is the list of reading keys, so that both reflect the same state
    // of the store.
    checkMaySign(store, publicKey);
    std::vector<std::string> readingKeys = keysReadingStore(store, publicKey);
    // The order must match the member order of SigningSession, which is filled as an aggregate.
    return {std::move(store), std::move(publicKey), std::move(lock), std::move(readingKeys)};
}

}  // namespace

void checkChannel(const std::string& channel) {
    if (channel != "live" && channel != "dev")
        throw UsageError("--channel must be live or dev");
}

void releaseBuild(const std::filesystem::path& storeFolder, const std::string& channel,
                  const std::string& version, const std::string& privateKeyPem,
                  const std::optional<std::string>& expiresIn,
                  std::optional<unsigned> rolloutPercent) {
    checkChannel(channel);
    // Checked before the version is used to find a file in the store.
    checkVersion(version);
    SigningSession session = openSigningSession(storeFolder, privateKeyPem);
    const Store& store = session.store;
    const std::vector<std::string>& readingKeys = session.readingKeys;
    const auto manifestFile = store.buildManifest(version);
    if (!std::filesystem::exists(manifestFile)) {
        throw std::runtime_error("version " + version + " is not in the store " +
                                 storeFolder.string() + "; add it first");
    }
    // Kept as text besides being parsed: a rollout embeds the signed document, and a full release
    // stamps it.
    const std::string manifest = readSmallFile(manifestFile);
    try {
        const ServerManifest parsed = parseServerManifest(manifest, readingKeys);
        // Guards against a manifest lying in another version's folder.
        if (parsed.version != version)
            throw std::runtime_error("it holds version " + parsed.version);
        checkBlobsPresent(store, parsed);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot release " + manifestFile.string() + ": " + error.what());
    }

    ChannelIndex index = session.index();
    const auto previous = index.find(channel);
    // A copy, because assigning index[channel] below overwrites the string that `previous` points
    // to. Empty means the channel had no release.
    const std::string beforeVersion = previous == index.end() ? "" : previous->second;
    const std::string before = beforeVersion.empty() ? "nothing" : beforeVersion;
    if (rolloutPercent) {
        if (previous == index.end()) {
            throw std::runtime_error("nothing is fully released on " + channel +
                                     " yet, so there is nothing to roll out from: release " +
                                     version + " without --rollout");
        }
        if (previous->second == version)
            throw std::runtime_error(version + " is already fully released on " + channel);
        // The base is the document of the fully released build, not of the new one, whose manifest
        // goes into the rollout entry.
        const std::string current =
            channelDocument(store, channel, previous->second, readingKeys, "roll out on");
        const auto earlier = parseServerManifest(current, readingKeys).rollout;
        Rollout rollout{version, *rolloutPercent, manifest};
        // `earlier` lists the builds rolled out before this one since the last full release. With
        // 1.0 released and 1.1 rolling out, a rollout of 1.2 gives [1.1], and raising the
        // percentage of 1.2 keeps [1.1]. A return to 1.1 first gives [1.1, 1.2].
        if (earlier) {
            rollout.earlier = earlier->earlier;
            if (earlier->version != version)
                rollout.earlier.push_back(earlier->version);
        }
        // Drops the build now rolling out and the fully released one, so that [1.1, 1.2] becomes
        // [1.2] on a return to 1.1. This also keeps a version from being listed twice after going
        // back and forth.
        std::erase_if(rollout.earlier, [&](const std::string& other) {
            return other == version || other == previous->second;
        });
        // channels.json keeps naming the fully released build, which server.json still
        // describes: nothing to wait out for any launcher.
        const std::string stamped = withRollout(store, current, rollout, privateKeyPem, expiresIn);
        writeFileAtomically(store.channelManifest(channel), stamped);
        reportLine("rolling out " + rolloutDescription(rollout, previous->second) + " on " +
                   channel +
                   (earlier && earlier->version == version
                        ? " (was " + std::to_string(earlier->percent) + "%" +
                              (earlier->halted ? ", halted" : "") + ")"
                        : "") +
                   ": " + stampDescription(stamped, session.publicKey));
        return;
    }
    index[channel] = version;

    // Starts from the build's own manifest and not from the current server.json, so a rollout
    // under way on the channel ends here.
    const std::string stamped = stampChannelManifest(store, manifest, privateKeyPem, expiresIn);
    // server.json goes first: if the command stops before the next write, channels.json still
    // names the previous build, and releasing again completes the change.
    writeFileAtomically(store.channelManifest(channel), stamped);
    writeFileAtomically(store.channelIndex(),
                        signDocument(privateKeyPem, nlohmann::json(index).dump()));
    // Looks in the index as already updated. If live and dev both named 1.0 and live moves to 1.1,
    // dev still names 1.0; releasing the same version again also counts as still named.
    const bool beforeStillNamed = std::any_of(index.begin(), index.end(), [&](const auto& named) {
        return named.second == beforeVersion;
    });
    recordRelease(store, channel, version, beforeVersion, beforeStillNamed);
    reportLine("released " + version + " on " + channel + " (was " + before +
               "): " + stampDescription(stamped, session.publicKey));
}

void haltRollout(const std::filesystem::path& storeFolder, const std::string& channel,
                 const std::string& privateKeyPem, const std::optional<std::string>& expiresIn) {
    checkChannel(channel);
    const SigningSession session = openSigningSession(storeFolder, privateKeyPem);
    const Store& store = session.store;
    const std::vector<std::string>& readingKeys = session.readingKeys;
    const ChannelIndex index = session.index();
    const auto published = index.find(channel);
    const std::string current =
        published == index.end()
            ? std::string()
            : channelDocument(store, channel, published->second, readingKeys, "halt on");
    // Both a channel without a release and a document without a rollout end up empty here and give
    // the same error below. Past that check `published` is known to be valid.
    const auto rollout =
        current.empty() ? std::nullopt : parseServerManifest(current, readingKeys).rollout;
    if (!rollout)
        throw std::runtime_error("nothing is rolling out on " + channel);
    // Halting twice is no error, and nothing is signed or written the second time.
    if (rollout->halted) {
        reportLine("the rollout of " + rolloutDescription(*rollout, published->second) + " on " +
                   channel + " is halted already");
        return;
    }
    // A copy with one field changed: the percentage, the embedded manifest and the earlier
    // versions stay as they were.
    Rollout halted = *rollout;
    halted.halted = true;
    const std::string stamped = withRollout(store, current, halted, privateKeyPem, expiresIn);
    writeFileAtomically(store.channelManifest(channel), stamped);
    reportLine("halted the rollout of " + rolloutDescription(halted, published->second) + " on " +
               channel + ": " + stampDescription(stamped, session.publicKey));
}

std::optional<unsigned> parseRolloutPercent(const std::string& text) {
    // Accepts plain digits without a leading zero, so "05", "+5" and "5%" are refused. Three
    // digits at most keep stoul within range; whatever fails becomes 0 and is caught by the range
    // check.
    const bool digits = !text.empty() && text.size() <= 3 && text[0] != '0' &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned percent = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (percent < 1 || percent > 100)
        throw UsageError("--rollout must be a whole number from 1 to 100");
    // 100 percent is a full release, which releaseBuild is told by the absence of a percentage.
    if (percent == 100)
        return std::nullopt;
    return percent;
}

void refreshChannel(const std::filesystem::path& storeFolder, const std::string& channel,
                    const std::string& privateKeyPem, const std::optional<std::string>& expiresIn) {
    checkChannel(channel);
    const SigningSession session = openSigningSession(storeFolder, privateKeyPem);
    const ChannelIndex index = session.index();
    const auto published = index.find(channel);
    if (published == index.end()) {
        throw std::runtime_error("nothing is released on " + channel + " in the store " +
                                 storeFolder.string());
    }
    // Taken from the channel's server.json rather than from the build's manifest, so a rollout
    // under way, halted or not, survives the refresh. The version stays the same, so channels.json
    // needs no change.
    const std::string current =
        channelDocument(session.store, channel, published->second, session.readingKeys, "refresh");
    const std::string stamped =
        stampChannelManifest(session.store, current, privateKeyPem, expiresIn);
    writeFileAtomically(session.store.channelManifest(channel), stamped);
    reportLine("refreshed " + published->second + " on " + channel + ": " +
               stampDescription(stamped, session.publicKey));
}

}  // namespace tl::installer::publish
