#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/release_client.h"
#include "engine/root_record.h"

namespace tl::installer {

// The keys that may sign channels.json and server.json in this check. A store without
// keys.json is signed by the launcher's root key, as it always was, until the install root
// has accepted a keys.json: from then on the store must have one. A newer keys.json is
// accepted once its chain from the built-in root key holds; a root that missed a change of
// root follows the store's keys/<version>.json from the root it trusts. What was accepted is
// kept in the install root and checked again at the next check.
struct TrustedSigners {
    std::vector<std::string> keys;
    std::string description;     // "the signing keys of keys.json version 3", for refusals
    bool askedTheStore = false;  // keys.json was fetched for these
};
// How the store is asked: through the check's temporary file, and whether what is accepted is
// kept in the install root.
struct TrustAsking {
    const std::filesystem::path& temporary;
    RootRecord record = RootRecord::accepted;
};
TrustedSigners trustedSigningKeys(ReleaseClient& client, const TrustAsking& asking);

// The same without asking the store while the install root has never accepted a keys.json:
// the launcher's root key alone. A store of signing keys shows itself by a document that the
// root key did not sign; the caller then asks with trustedSigningKeys.
TrustedSigners signersBeforeAsking(ReleaseClient& client, const TrustAsking& asking);

// What this install root trusts from what it keeps alone, without asking the store: the root
// key reached through the kept changes of root and the signing keys of the kept keys.json,
// whatever its expiry, for documents the root accepted while they were valid.
std::vector<std::string> keptSigningTrust(const std::filesystem::path& installRoot);

}  // namespace tl::installer
