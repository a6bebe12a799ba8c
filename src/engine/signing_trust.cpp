#include "engine/signing_trust.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "engine/document_fetch.h"
#include "engine/http_session.h"
#include "release/document_limits.h"
#include "release/signed_document.h"
#include "release/signing_keys.h"
#include "state/kept_signing_keys.h"

namespace tl::installer {
namespace {

// Longer chains than this are no chain a publisher made.
constexpr std::uint64_t kMostRootChanges = 1000;

// What the install root trusts now: the root key reached from the built-in one through the
// kept changes of root, and the keys.json accepted under it.
struct KeptTrust {
    std::string root;
    std::optional<SigningKeys> accepted;
    std::string acceptedDocument;
    bool keptButUnreadable = false;  // a keys.json is there that no longer verifies
};

KeptTrust readKeptTrust(const std::filesystem::path& installRoot) {
    KeptTrust trust{std::string(releasePublicKey), std::nullopt, {}, false};
    for (const KeptRootChange& change : readKeptRootChanges(installRoot)) {
        try {
            const SigningKeys keys = parseSigningKeys(change.document, trust.root);
            if (keys.version != change.version)
                break;
            trust.root = keys.root;
        } catch (const std::exception&) {
            break;  // the chain ends here; what lies beyond it is fetched again
        }
    }
    if (!hasKeptSigningKeys(installRoot))
        return trust;
    const auto document = readKeptSigningKeys(installRoot);
    try {
        if (!document)
            throw std::runtime_error("unreadable");
        trust.accepted = parseSigningKeys(*document, trust.root);
        trust.acceptedDocument = *document;
    } catch (const std::exception&) {
        trust.keptButUnreadable = true;
    }
    return trust;
}

// One document of the store; nothing when the store has none (404).
std::optional<std::string> fetchOptional(ReleaseClient& client, const TrustAsking& asking,
                                         const std::string& address) {
    try {
        return fetchDocumentBytes(client, asking.temporary, address,
                                  {.mostBytes = kMostSigningKeysBytes})
            .bytes;
    } catch (const HttpStatusError& error) {
        if (error.status == 404)
            return std::nullopt;
        throw;
    }
}

bool isRootRejection(const std::exception& failure) {
    return std::string_view(failure.what()).starts_with("Manifest signature rejected");
}

// Follows the store's published versions from the one after `from` until `offered` verifies
// under the root reached, keeping every change of root on the way.
SigningKeys followChain(ReleaseClient& client, const TrustAsking& asking, KeptTrust& trust,
                        const std::string& offered, std::uint64_t from) {
    for (std::uint64_t version = from + 1; version <= from + kMostRootChanges; ++version) {
        try {
            return parseSigningKeys(offered, trust.root);
        } catch (const std::exception& failure) {
            if (!isRootRejection(failure))
                throw;
        }
        const auto link = fetchOptional(client, asking, signingKeysVersionAddress(version));
        if (!link)
            break;
        const SigningKeys keys = parseSigningKeys(*link, trust.root);
        if (keys.version != version)
            throw std::runtime_error("Invalid keys.json: " + signingKeysVersionAddress(version) +
                                     " holds version " + std::to_string(keys.version));
        if (keys.root != trust.root) {
            if (asking.record == RootRecord::accepted)
                keepRootChange(client.options.root, version, *link);
            trust.root = keys.root;
        }
    }
    return parseSigningKeys(offered, trust.root);
}

TrustedSigners signersOf(const SigningKeys& keys) {
    std::string description =
        "the signing keys of keys.json version " + std::to_string(keys.version);
    for (std::size_t i = 0; i < keys.keys.size(); ++i)
        description += (i == 0 ? " (" : ", ") + keys.keys[i].substr(0, 16) + "...";
    return {keys.keys, description + ")", true};
}

}  // namespace

TrustedSigners trustedSigningKeys(ReleaseClient& client, const TrustAsking& asking) {
    const auto& installRoot = client.options.root;
    KeptTrust trust = readKeptTrust(installRoot);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    const auto offered = fetchOptional(client, asking, std::string(kSigningKeysAddress));
    if (!offered) {
        if (trust.accepted || trust.keptButUnreadable) {
            throw std::runtime_error(
                "Manifest signature rejected: the release server has no keys.json, but this "
                "install root has accepted signing keys before");
        }
        return {{trust.root}, "the root key " + trust.root.substr(0, 16) + "...", true};
    }
    if (trust.accepted && *offered == trust.acceptedDocument) {
        checkSigningKeysExpiry(*trust.accepted, now);
        return signersOf(*trust.accepted);
    }

    const std::uint64_t acceptedVersion = trust.accepted ? trust.accepted->version : 0;
    const SigningKeys keys = followChain(client, asking, trust, *offered, acceptedVersion);
    if (trust.accepted) {
        // An older keys.json (a cache, a replay) is not taken: the newer keys stay in force, so
        // a key they revoked stays revoked.
        if (keys.version < trust.accepted->version) {
            checkSigningKeysExpiry(*trust.accepted, now);
            return signersOf(*trust.accepted);
        }
        checkSigningKeysVersion(keys, *trust.accepted);
    }
    checkSigningKeysExpiry(keys, now);
    if (asking.record == RootRecord::nothing)
        return signersOf(keys);
    // A document that names a new root is itself a change of root, kept before it is relied on.
    if (keys.root != trust.root)
        keepRootChange(installRoot, keys.version, *offered);
    keepSigningKeys(installRoot, *offered);
    return signersOf(keys);
}

TrustedSigners signersBeforeAsking(ReleaseClient& client, const TrustAsking& asking) {
    if (hasKeptSigningKeys(client.options.root))
        return trustedSigningKeys(client, asking);
    const std::string root(releasePublicKey);
    return {{root}, "the root key " + root.substr(0, 16) + "...", false};
}

std::vector<std::string> keptSigningTrust(const std::filesystem::path& installRoot) {
    KeptTrust trust = readKeptTrust(installRoot);
    std::vector<std::string> keys{trust.root};
    if (trust.accepted)
        keys.insert(keys.end(), trust.accepted->keys.begin(), trust.accepted->keys.end());
    return keys;
}

}  // namespace tl::installer
