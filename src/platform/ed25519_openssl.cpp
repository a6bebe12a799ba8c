#include "platform/ed25519.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " (OpenSSL error " + std::to_string(takeOpensslError()) + ")");
}

Pkey loadPrivateKey(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        fail("Cannot read the private key");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        fail("The private key is not an Ed25519 key in PEM form");
    }
    return key;
}

Ed25519PublicKey rawPublicKey(EVP_PKEY* key) {
    Ed25519PublicKey publicKey{};
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length) != 1 ||
        length != publicKey.size()) {
        fail("Cannot read the public key");
    }
    return publicKey;
}

}  // namespace

bool verifyEd25519(const Ed25519Signature& signature, const Ed25519PublicKey& publicKey,
                   std::span<const std::uint8_t> message) {
    Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdContext context(EVP_MD_CTX_new());
    bool valid = key && context &&
                 EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                 EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                  message.size()) == 1;
    takeOpensslError();  // a rejected signature leaves an error queued
    return valid;
}

Ed25519KeyPair generateEd25519KeyPair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        fail("Cannot generate an Ed25519 key");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        fail("Cannot encode the private key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return Ed25519KeyPair{std::string(data, static_cast<std::size_t>(length)),
                          rawPublicKey(key.get())};
}

Ed25519PublicKey ed25519PublicKeyOf(const std::string& privateKeyPem) {
    return rawPublicKey(loadPrivateKey(privateKeyPem).get());
}

Ed25519Signature signEd25519(const std::string& privateKeyPem,
                             std::span<const std::uint8_t> message) {
    Pkey key = loadPrivateKey(privateKeyPem);
    MdContext context(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1 ||
        length != signature.size()) {
        fail("Cannot sign the document");
    }
    return signature;
}

}  // namespace tl::installer
