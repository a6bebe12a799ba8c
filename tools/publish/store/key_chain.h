#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "release/signing_keys.h"
#include "store/store.h"

namespace tl::installer::publish {

// A store's signing keys: keys.json, served, and keys/<version>.json for every version it
// ever had, so that a launcher that missed a change of root can follow the chain. Each is
// signed by the root key of its time; a change of root by the old and the new one.

// keys.json verified along the chain from `rootPublicKey` (the key launchers are built with);
// nothing when the store has none. Throws when the chain does not hold.
std::optional<SigningKeys> readStoreSigningKeys(const Store& store,
                                                const std::string& rootPublicKey);

// The newest keys.json as it stands, read without a root to check it against (the
// publisher's own files); nothing when the store has none.
std::optional<SigningKeys> readLatestSigningKeys(const Store& store);

// The keys whose signatures the publisher accepts on the documents of its own store: its
// own, and every key a version of keys.json ever named, revoked ones too, since older builds
// stay signed by them.
std::vector<std::string> keysReadingStore(const Store& store, const std::string& ownPublicKey);

// Refuses to sign the served documents with a key that the newest keys.json does not name:
// launchers that accepted it would refuse them.
void checkMaySign(const Store& store, const std::string& publicKey);

// Writes the next version of keys.json: keys/<version>.json first, then keys.json, each
// atomically, so that what keys.json names is always in the chain. `rootKeys` sign it: the
// root key, and for a change of root the old root first and the new one second.
SigningKeys writeSigningKeys(const Store& store, const std::vector<std::string>& rootKeys,
                             const std::string& newRoot, const std::vector<std::string>& keys,
                             std::chrono::seconds validFor);

}  // namespace tl::installer::publish
