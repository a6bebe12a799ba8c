#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "store/store.h"

namespace tl::installer::publish {

// What the store keeps for the release counter and the expiry, in store.json (not served):
// {"released":7,"expiresIn":"30d"}. A copy of the store carries it along.
struct StoreSettings {
    std::uint64_t released = 0;            // the highest counter handed out so far
    std::optional<std::string> expiresIn;  // as given to --expires-in; none: no expiry
};

StoreSettings readStoreSettings(const Store& store);

// The length of an --expires-in value: a whole number followed by s, m, h or d ("30d");
// nothing for "never". Throws a usage error for anything else.
std::optional<std::chrono::seconds> parseExpiresIn(const std::string& text);

// The channel's copy of a build's manifest `document` (signed as added, or a channel's
// earlier copy), signed afresh with "released", the store's next release counter, and
// "expires" when the store keeps an expiry. `expiresIn` replaces the store's setting first.
// The counter is at least the highest one the store holds (store.json and both channels'
// manifests) plus one, and at least the current time in seconds since 1970, so that a restored
// backup still moves forward. It reaches store.json before the manifest is returned, so it is
// never handed out twice, also when a copy of the store publishes on.
std::string stampChannelManifest(const Store& store, const std::string& document,
                                 const std::string& privateKeyPem,
                                 const std::optional<std::string>& expiresIn);

}  // namespace tl::installer::publish
