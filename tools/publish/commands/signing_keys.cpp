/*
 * Writes new versions of a store's keys.json with the root key: naming the signing keys, dropping
 * one of them, or handing trust to another root. The three commands follow one course: derive the
 * public root from the PEM, lock the store, compare that root with the latest keys.json, then
 * write the next version and report it. The lock is taken before keys.json is read, so another
 * command that takes it cannot change the file between check and write. The two parsers at the end
 * turn option text into the signers and the validity that the commands take.
 */
#include "commands/signing_keys.h"

#include <algorithm>
#include <stdexcept>

#include "common/progress.h"
#include "common/usage_error.h"
#include "release/lower_hex.h"
#include "release/release_time.h"
#include "release/signed_document.h"
#include "store/channel_manifest.h"
#include "store/key_chain.h"
#include "store/keys.h"
#include "store/store.h"

namespace tl::installer::publish {
namespace {

// Applies when --expires-in is absent: 365 days, or 31,536,000 seconds.
constexpr std::chrono::seconds kDefaultValidity{365LL * 24 * 3600};

// For messages only: 16 characters are enough for a reader to tell keys apart, while comparisons
// use the full key.
std::string shortKey(const std::string& key) {
    return key.substr(0, 16) + "...";
}

// The store's current root must be the key given: another would start a chain that launchers
// cannot follow.
void checkRootOf(const Store& store, const std::string& rootPublic) {
    // A store without keys.json passes, so the first delegation may settle on any root;
    // revokeSigningKey and rotateRootKey test for that case themselves.
    const auto latest = readLatestSigningKeys(store);
    if (latest && latest->root != rootPublic) {
        throw std::runtime_error("the root key given (" + shortKey(rootPublic) +
                                 ") is not the root of keys.json version " +
                                 std::to_string(latest->version) + " in " + store.root().string() +
                                 " (" + shortKey(latest->root) + ")");
    }
}

void reportWritten(const SigningKeys& keys) {
    std::string line = "wrote keys.json version " + std::to_string(keys.version) + ", root " +
                       shortKey(keys.root) + ", signing keys";
    for (const auto& key : keys.keys)
        line += " " + shortKey(key);
    reportLine(line + ", expires " + formatRfc3339Utc(keys.expires));
}

// Whether the served document's signature line is by `key`.
bool servedSignedBy(const std::filesystem::path& file, const std::string& key) {
    // A document that was never written cannot hold back a revocation.
    if (!std::filesystem::exists(file))
        return false;
    // The signature fills the first 128 characters, the one at index 128 separates it, and the
    // signed text starts at 129. Asking for more than 129 characters keeps substr(129) in range
    // and the text non-empty.
    const std::string document = readSmallFile(file);
    return document.size() > 129 && isSignedBy(std::string_view(document).substr(0, 128),
                                               std::string_view(document).substr(129), key);
}

}  // namespace

void delegateSigningKeys(const std::filesystem::path& storeFolder, const std::string& rootKeyPem,
                         const std::vector<std::string>& signers, std::chrono::seconds validFor) {
    const Store store(storeFolder);
    const std::string root = publicKeyHex(rootKeyPem);
    // Signing keys may come before the first build: delegate may begin a store, as add does.
    const FileLock lock = lockStore(storeFolder, StoreCreation::allowed);
    checkRootOf(store, root);
    // The one root both signs this version and is named in it; only rotateRootKey passes two PEMs.
    const SigningKeys keys = writeSigningKeys(store, {rootKeyPem}, root, signers, validFor);
    reportWritten(keys);
    if (std::find(signers.begin(), signers.end(), root) == signers.end()) {
        reportLine(
            "note: launchers built before signing keys trust the root key alone and never read "
            "keys.json; while any of them is in use, name the root key among the signers and "
            "release with it, or they refuse every release signed by these keys");
    }
}

void revokeSigningKey(const std::filesystem::path& storeFolder, const std::string& rootKeyPem,
                      const std::string& signer, std::chrono::seconds validFor) {
    const Store store(storeFolder);
    const std::string root = publicKeyHex(rootKeyPem);
    const FileLock lock = lockStore(storeFolder, StoreCreation::refused);
    checkRootOf(store, root);
    const auto latest = readLatestSigningKeys(store);
    if (!latest)
        throw std::runtime_error("the store " + storeFolder.string() +
                                 " has no keys.json to revoke a key from");
    std::vector<std::string> kept;
    std::copy_if(latest->keys.begin(), latest->keys.end(), std::back_inserter(kept),
                 [&](const std::string& key) { return key != signer; });
    // An equal count means the filter removed nothing, so a mistyped key is refused instead of
    // producing a new version with the same keys.
    if (kept.size() == latest->keys.size())
        throw std::runtime_error("the key " + shortKey(signer) +
                                 " is not among the signing keys of keys.json version " +
                                 std::to_string(latest->version));
    if (kept.empty())
        throw std::runtime_error("revoking " + shortKey(signer) +
                                 " would leave no signing key: delegate another one first");
    // The index and both channel manifests are looked at before anything is written, so a single
    // match ends the command with keys.json untouched.
    for (const auto& file :
         {store.channelIndex(), store.channelManifest("live"), store.channelManifest("dev")}) {
        if (servedSignedBy(file, signer)) {
            throw std::runtime_error(
                file.string() +
                " is signed by the key being revoked: release the channels again with another "
                "signing key first, or launchers refuse them");
        }
    }
    reportWritten(writeSigningKeys(store, {rootKeyPem}, root, kept, validFor));
}

void rotateRootKey(const std::filesystem::path& storeFolder, const std::string& rootKeyPem,
                   const std::string& newRootKeyPem, std::chrono::seconds validFor) {
    const Store store(storeFolder);
    const std::string root = publicKeyHex(rootKeyPem);
    const std::string newRoot = publicKeyHex(newRootKeyPem);
    const FileLock lock = lockStore(storeFolder, StoreCreation::refused);
    checkRootOf(store, root);
    const auto latest = readLatestSigningKeys(store);
    if (!latest)
        throw std::runtime_error("the store " + storeFolder.string() +
                                 " has no keys.json yet: delegate signing keys first");
    if (newRoot == root)
        throw std::runtime_error("the new root key is the current one");
    // The signing keys carry over unchanged and only the root differs. The old root's signature is
    // what lets launchers that trust it follow the chain to the new one.
    reportWritten(
        writeSigningKeys(store, {rootKeyPem, newRootKeyPem}, newRoot, latest->keys, validFor));
}

std::vector<std::string> parseSigners(const std::string& text) {
    std::vector<std::string> signers;
    std::size_t begin = 0;
    // `<=` gives the text after the last comma its own turn: for "A," the loop runs again with
    // begin equal to the size, reads an empty key and refuses it. Empty text fails the same way,
    // so the result is never empty.
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(',', begin), text.size());
        const std::string key = text.substr(begin, end - begin);
        if (!isLowerHex64(key))
            throw UsageError(
                "--signers must be public keys of 64 lower-case hexadecimal "
                "characters, separated by commas");
        // A key given twice is kept once, at its first position.
        if (std::find(signers.begin(), signers.end(), key) == signers.end())
            signers.push_back(key);
        begin = end + 1;
    }
    return signers;
}

std::chrono::seconds signingKeysValidity(const std::optional<std::string>& text) {
    if (!text)
        return kDefaultValidity;
    // An empty result stands for "never", which keys.json does not allow.
    const auto length = parseExpiresIn(*text);
    if (!length)
        throw UsageError("--expires-in of keys.json must be a duration such as 365d, not never");
    return *length;
}

}  // namespace tl::installer::publish
