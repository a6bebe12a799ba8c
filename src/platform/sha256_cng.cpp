#include "platform/sha256.h"

#include <algorithm>
#include <stdexcept>

#include <windows.h>
#include <bcrypt.h>

namespace tl::installer {
namespace {

void check(NTSTATUS status) {
    // An NTSTATUS error is negative; it is written as the signed number it is.
    if (status < 0) {
        throw std::runtime_error("Windows hash operation failed: " +
                                 std::to_string(static_cast<long>(status)));
    }
}

}  // namespace

// The hash object is destroyed before its provider is closed, on every path.
struct Sha256::Context {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Context() {
        if (hash != nullptr)
            ::BCryptDestroyHash(hash);
        if (provider != nullptr)
            ::BCryptCloseAlgorithmProvider(provider, 0);
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    check(::BCryptOpenAlgorithmProvider(&context_->provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    check(::BCryptCreateHash(context_->provider, &context_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    // One call takes at most a ULONG of bytes.
    constexpr std::size_t largest = 0x40000000;
    while (size > 0) {
        const std::size_t piece = std::min(size, largest);
        check(::BCryptHashData(context_->hash, bytes, static_cast<ULONG>(piece), 0));
        bytes += piece;
        size -= piece;
    }
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    check(::BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    return digest;
}

}  // namespace tl::installer
