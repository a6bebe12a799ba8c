/*
 * Handles the publisher's Ed25519 private key as a PEM file and gives out its public half as hex.
 * Creating and reading are separate paths: one refuses a path already taken, the other a file that
 * others can open. Two further checks stand alone, one on where the key file lies and one on the
 * form of a public key; both return nothing and throw on refusal.
 */
#include "store/keys.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "common/usage_error.h"
#include "platform/ed25519.h"
#include "platform/private_file.h"
#include "platform/sha256.h"
#include "release/lower_hex.h"
#include "store/store.h"

namespace tl::installer::publish {

std::string generateKeyFile(const std::filesystem::path& keyFile) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // existing and is refused. If the status cannot be read, exists() gives false and the write
    // below has to settle it.
    if (std::filesystem::exists(std::filesystem::symlink_status(keyFile, error))) {
        throw std::runtime_error(keyFile.string() +
                                 " already exists; a key file is never replaced");
    }
    const Ed25519KeyPair pair = generateEd25519KeyPair();
    // Written before the public half is returned: if this throws, the caller gets no public key
    // whose private half was never stored.
    writeNewPrivateFile(keyFile, pair.privateKeyPem);
    return toHex(pair.publicKey.data(), pair.publicKey.size());
}

std::string readPrivateKey(const std::filesystem::path& keyFile) {
    if (!std::filesystem::is_regular_file(keyFile)) {
        throw std::runtime_error("no private key file " + keyFile.string());
    }
    if (isAccessibleByOthers(keyFile)) {
        throw std::runtime_error("the private key " + keyFile.string() +
                                 " is accessible by others; allow its owner only (chmod 600 " +
                                 keyFile.string() + ")");
    }
    return readSmallFile(keyFile);
}

std::string publicKeyHex(const std::string& privateKeyPem) {
    const Ed25519PublicKey key = ed25519PublicKeyOf(privateKeyPem);
    return toHex(key.data(), key.size());
}

void checkKeyOutside(const std::filesystem::path& keyFile, const std::filesystem::path& folder) {
    const auto key = std::filesystem::weakly_canonical(keyFile);
    auto root = std::filesystem::weakly_canonical(folder);
    // "/srv/store/" would end in an empty component, which never equals the "k.pem" of
    // "/srv/store/k.pem", so a key inside would pass as outside.
    if (root.filename().empty())
        root = root.parent_path();  // a trailing "/"
    // Compares whole path components, not characters: "/srv/store-keys/k.pem" is outside
    // "/srv/store", since "store-keys" differs from "store". Reaching the root's end means that
    // every component matched, so the folder itself is refused too.
    if (std::mismatch(root.begin(), root.end(), key.begin(), key.end()).first == root.end()) {
        throw std::runtime_error("the private key " + keyFile.string() + " lies inside " +
                                 folder.string() + ", which is published; keep it elsewhere");
    }
}

void checkPublicKeyHex(const std::string& hex) {
    if (!isLowerHex64(hex))
        throw UsageError("--public-key must be 64 lower-case hexadecimal characters");
}

}  // namespace tl::installer::publish
