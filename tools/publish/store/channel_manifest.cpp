/*
 * Gives a channel's manifest its release counter and expiry and signs it again. The highest
 * counter is gathered from store.json and both channels' manifests, the next one is stamped into
 * the body, and the signed result is parsed as a test before store.json is updated. Writing the
 * returned text to the channel is left to the caller. stampChannelManifest takes no lock itself,
 * so calls on one store must not overlap, or two could start from the same highest counter.
 */
#include "store/channel_manifest.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/usage_error.h"
#include "release/release_time.h"
#include "release/server_manifest.h"
#include "release/signed_document.h"
#include "store/envelope.h"
#include "store/key_chain.h"
#include "store/keys.h"

namespace tl::installer::publish {
namespace {

constexpr std::size_t kSignatureLine = 129;  // 128 hex characters and a line feed

std::filesystem::path settingsFile(const Store& store) {
    return store.root() / "store.json";
}

void writeStoreSettings(const Store& store, const StoreSettings& settings) {
    nlohmann::ordered_json document{{"released", settings.released}};
    // Without an expiry the key is left out, which readStoreSettings reads back as none.
    if (settings.expiresIn)
        document["expiresIn"] = *settings.expiresIn;
    writeFileAtomically(settingsFile(store), document.dump());
}

// A missing manifest is passed over and one without a counter counts as 0. One that fails to parse
// stops the call, since ignoring it could lead to a counter that is too low.
std::uint64_t highestReleased(const Store& store, const std::vector<std::string>& publicKeys) {
    std::uint64_t highest = readStoreSettings(store).released;
    for (const char* channel : {"live", "dev"}) {
        const auto file = store.channelManifest(channel);
        if (!std::filesystem::exists(file))
            continue;
        try {
            highest = std::max(
                highest, parseServerManifest(readSmallFile(file), publicKeys).released.value_or(0));
        } catch (const std::exception& error) {
            throw std::runtime_error(file.string() +
                                     " does not verify with this key: " + error.what());
        }
    }
    return highest;
}

// At least one above the highest the store holds, and at least the current time in seconds
// since 1970: a store restored from an older backup, or a copy of it publishing somewhere
// else, still hands out counters that launchers have not passed yet.
std::uint64_t nextReleaseCounter(std::uint64_t highest) {
    // At this value highest + 1 would wrap around to 0.
    if (highest == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("the store's release counter has reached its highest value");
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number; it is taken as 0.
    const auto seconds =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.time_since_epoch().count()));
    // With 7 as the highest and the clock at 1700000000 the result is 1700000000; another call
    // within that second, starting from there, gets 1700000001.
    return std::max(highest + 1, seconds);
}

}  // namespace

StoreSettings readStoreSettings(const Store& store) {
    const auto file = settingsFile(store);
    StoreSettings settings;
    // A store without the file starts at counter 0 with no expiry.
    if (!std::filesystem::exists(file))
        return settings;
    try {
        const auto document = nlohmann::json::parse(readSmallFile(file));
        settings.released = document.at("released").get<std::uint64_t>();
        if (document.contains("expiresIn")) {
            settings.expiresIn = document.at("expiresIn").get<std::string>();
            // Called only for its exception, so that a malformed value is reported together with
            // the file's name.
            parseExpiresIn(*settings.expiresIn);
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot read " + file.string() + ": " + error.what());
    }
    return settings;
}

std::optional<std::chrono::seconds> parseExpiresIn(const std::string& text) {
    if (text == "never")
        return std::nullopt;
    // The position of the first non-digit is also the number of digits: "30d" gives 2, the unit
    // "d" and 30 * 86400 = 2592000 seconds. Nine digits at most keep the product within 64 bits.
    // The upper limit is 3162240000 seconds, so "36600d" passes and "36601d" does not.
    const auto digits = text.find_first_not_of("0123456789");
    const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    // A missing or unknown unit, as in "30" or "1h30m", gets scale 0 and is refused below.
    const std::int64_t scale = unit == "s"   ? 1
                               : unit == "m" ? 60
                               : unit == "h" ? 3600
                               : unit == "d" ? 86400
                                             : 0;
    // At most 100 years, and no leading zeros to misread.
    if (digits == 0 || digits > 9 || scale == 0 || text[0] == '0' ||
        std::stoll(text.substr(0, digits)) * scale > 100LL * 366 * 86400) {
        throw UsageError(
            "--expires-in must be a whole number followed by s, m, h or d (such as 30d), or never");
    }
    return std::chrono::seconds(std::stoll(text.substr(0, digits)) * scale);
}

std::string stampChannelManifest(const Store& store, const std::string& document,
                                 const std::string& privateKeyPem,
                                 const std::optional<std::string>& expiresIn) {
    const std::string publicKey = publicKeyHex(privateKeyPem);
    StoreSettings settings = readStoreSettings(store);
    // Without an argument the stored expiry stays; "never" clears it.
    if (expiresIn)
        settings.expiresIn = parseExpiresIn(*expiresIn) ? expiresIn : std::nullopt;
    // The manifests read here may carry the signature of an earlier key; the new one is checked
    // against the own key alone.
    const std::vector<std::string> readingKeys = keysReadingStore(store, publicKey);
    settings.released = nextReleaseCounter(highestReleased(store, readingKeys));

    // The body keeps its keys in their order; only the two stamps are set anew.
    verifySignedDocument(document, readingKeys);
    auto body = nlohmann::ordered_json::parse(document.substr(kSignatureLine));
    // Erasing first drops an old expiry when the store keeps none, and moves the stamps to the end
    // of the body.
    body.erase("released");
    body.erase("expires");
    body["released"] = settings.released;
    if (settings.expiresIn) {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        body["expires"] = formatRfc3339Utc(now + *parseExpiresIn(*settings.expiresIn));
    }
    const std::string stamped = signDocument(privateKeyPem, body.dump());
    // What a launcher would refuse is never published.
    parseServerManifest(stamped, publicKey);

    // Saved after the test above, so a refused manifest uses up no counter. If the caller then
    // fails to write the manifest, the number is skipped, not reused.
    writeStoreSettings(store, settings);
    return stamped;
}

}  // namespace tl::installer::publish
