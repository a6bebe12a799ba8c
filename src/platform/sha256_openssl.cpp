/*
 * Implements Sha256 on an OpenSSL digest context: the constructor starts the digest, update feeds
 * it and finish takes the result. Nothing here starts a second digest, so one object serves one
 * message.
 */
#include "platform/sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

// The cast through 32 bits makes a code with its top bit set negative, even where long is wider:
// 0x80000001 becomes -2147483647.
[[noreturn]] void throwHashFailure() {
    // The status is written as a signed number, as the Windows form does.
    const auto status = static_cast<long>(static_cast<std::int32_t>(takeOpensslError()));
    throw std::runtime_error("Windows hash operation failed: " + std::to_string(status));
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    // Freeing null does nothing, so this also serves a constructor whose allocation failed.
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throwHashFailure();
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_->md, data, size) != 1)
        throwHashFailure();
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
        throwHashFailure();
    }
    return digest;
}

}  // namespace tl::installer
