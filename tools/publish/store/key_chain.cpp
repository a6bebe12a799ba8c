/*
 * Keeps a store's signing keys as a chain of numbered files, with the newest repeated in
 * keys.json. readStoreSigningKeys verifies the chain step by step from a given root, while the
 * other readers take the files as they stand. writeSigningKeys builds on the newest version and
 * adds the next one. A numbered file has to stay in place once written, because the root it names
 * is needed to check its successor.
 */
#include "store/key_chain.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "release/release_time.h"
#include "release/signed_document.h"
#include "store/envelope.h"
#include "store/keys.h"

namespace tl::installer::publish {
namespace {

namespace fs = std::filesystem;

fs::path latestFile(const Store& store) {
    return store.root() / std::string(kSigningKeysAddress);
}

fs::path versionFile(const Store& store, std::uint64_t version) {
    return store.root() / signingKeysVersionAddress(version);
}

// The body of a keys.json, as the publisher reads its own files: the signatures are checked
// where a root is known.
nlohmann::json bodyOf(const std::string& document) {
    // Each signature takes 129 bytes, 128 hex characters and a line feed, so after two of them the
    // body starts at 258. The loop ends where no line feed stands at that distance, which relies
    // on the body being a single line, as writeSigningKeys dumps it.
    std::size_t offset = 0;
    while (document.size() > offset + 129 && document[offset + 128] == '\n')
        offset += 129;
    return parseSignedBody(std::string_view(document).substr(offset));
}

SigningKeys unchecked(const std::string& document) {
    const nlohmann::json body = bodyOf(document);
    SigningKeys keys;
    keys.version = body.at("version").get<std::uint64_t>();
    keys.root = body.at("root").get<std::string>();
    keys.keys = body.at("keys").get<std::vector<std::string>>();
    if (const auto expires = parseRfc3339Time(body.at("expires").get<std::string>()))
        keys.expires = *expires;
    return keys;
}

}  // namespace

std::optional<SigningKeys> readStoreSigningKeys(const Store& store,
                                                const std::string& rootPublicKey) {
    if (!fs::exists(latestFile(store)))
        return std::nullopt;
    // Read unchecked only to learn how far the chain goes; the keys returned come from the
    // verified parse below.
    const SigningKeys latest = unchecked(readSmallFile(latestFile(store)));
    std::string root = rootPublicKey;
    // With keys.json at version 3, version 1 is checked with the given root, version 2 with the
    // root that 1 names, and keys.json with the root that 2 names. At version 1 the loop does not
    // run.
    for (std::uint64_t version = 1; version < latest.version; ++version) {
        const fs::path file = versionFile(store, version);
        if (!fs::exists(file))
            throw std::runtime_error("the chain of signing keys breaks at " + file.string() +
                                     ": the file is missing");
        const SigningKeys keys = parseSigningKeys(readSmallFile(file), root);
        // A file can be properly signed and still lie under the wrong number.
        if (keys.version != version)
            throw std::runtime_error(file.string() + " holds version " +
                                     std::to_string(keys.version));
        root = keys.root;
    }
    SigningKeys keys = parseSigningKeys(readSmallFile(latestFile(store)), root);
    // The numbered copy must match byte for byte, since it becomes a link of the chain once a
    // newer version exists.
    if (readSmallFile(versionFile(store, keys.version)) != readSmallFile(latestFile(store)))
        throw std::runtime_error(latestFile(store).string() + " differs from " +
                                 versionFile(store, keys.version).string());
    return keys;
}

std::optional<SigningKeys> readLatestSigningKeys(const Store& store) {
    if (!fs::exists(latestFile(store)))
        return std::nullopt;
    return unchecked(readSmallFile(latestFile(store)));
}

std::vector<std::string> keysReadingStore(const Store& store, const std::string& ownPublicKey) {
    std::vector<std::string> keys{ownPublicKey};
    const auto latest = readLatestSigningKeys(store);
    // Without a keys.json the loop does not run and the own key is the only one returned.
    for (std::uint64_t version = 1; latest && version <= latest->version; ++version) {
        const fs::path file = versionFile(store, version);
        // A gap is passed over here, unlike in readStoreSigningKeys, which throws.
        if (!fs::exists(file))
            continue;
        const SigningKeys named = unchecked(readSmallFile(file));
        keys.push_back(named.root);
        keys.insert(keys.end(), named.keys.begin(), named.keys.end());
    }
    // The own key keeps the first place; only the keys after it are sorted and freed of repeats,
    // so it can occur once more among them.
    std::sort(keys.begin() + 1, keys.end());
    keys.erase(std::unique(keys.begin() + 1, keys.end()), keys.end());
    return keys;
}

void checkMaySign(const Store& store, const std::string& publicKey) {
    const auto latest = readLatestSigningKeys(store);
    // A store without a keys.json puts no limit on the signing key.
    if (!latest)
        return;
    if (std::find(latest->keys.begin(), latest->keys.end(), publicKey) == latest->keys.end()) {
        throw std::runtime_error("the key " + publicKey.substr(0, 16) +
                                 "... is not among the signing keys of keys.json version " +
                                 std::to_string(latest->version) +
                                 ": launchers would refuse what it signs (tellur-publish "
                                 "delegate names it)");
    }
}

SigningKeys writeSigningKeys(const Store& store, const std::vector<std::string>& rootKeys,
                             const std::string& newRoot, const std::vector<std::string>& keys,
                             std::chrono::seconds validFor) {
    const auto latest = readLatestSigningKeys(store);
    SigningKeys next;
    // Versions count up from 1 without gaps, as readStoreSigningKeys expects.
    next.version = latest ? latest->version + 1 : 1;
    next.root = newRoot;
    next.keys = keys;
    next.expires =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + validFor;
    const std::string body = nlohmann::json{
        {"version", next.version},
        {"expires", formatRfc3339Utc(next.expires)},
        {"root", next.root},
        {"keys", next.keys}}.dump();
    std::string document;
    // Every root signs the same body, and only the signature line of each result is kept, so the
    // lines stand in the order of `rootKeys` above a single body.
    for (const std::string& rootKey : rootKeys)
        document += signDocument(rootKey, body).substr(0, 129);
    document += body;
    // If the second write fails, keys.json still names the former version, and the next call takes
    // the same number again.
    writeFileAtomically(versionFile(store, next.version), document);
    writeFileAtomically(latestFile(store), document);
    return next;
}

}  // namespace tl::installer::publish
