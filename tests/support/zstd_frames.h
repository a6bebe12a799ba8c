#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/zstd_patch.h"

namespace tl::installer::testing {

// Text-like and binary runs mixed, so that a frame holds blocks of both kinds.
inline std::string mixedContent(std::size_t size, std::uint32_t seed = 12345) {
    std::string bytes;
    bytes.reserve(size + 64);
    std::uint32_t state = seed;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) % 2 == 0) {
            bytes += "player " + std::to_string(state % 1000) + " joined the hosted server\n";
        } else {
            for (int i = 0; i < 64; ++i) {
                state = state * 1664525u + 1013904223u;
                bytes.push_back(static_cast<char>(state >> 24));
            }
        }
    }
    bytes.resize(size);
    return bytes;
}

// One frame with its content checksum, as a release store holds it.
inline std::string zstdFrame(const std::string& content) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size))
        throw std::runtime_error(ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
}

// A patch that makes `content` from `base`, as the publisher writes it.
inline std::string zstdPatch(const std::string& base, const std::string& content, int level = 3) {
    ZstdPatchEncoder encoder(level);
    const auto* baseBytes = reinterpret_cast<const std::uint8_t*>(base.data());
    encoder.begin(baseBytes, base.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                  content.size());
    std::vector<std::uint8_t> patch;
    while (!encoder.next(patch)) {
    }
    return std::string(patch.begin(), patch.end());
}

// `content` with a few bytes changed at scattered places.
inline std::string slightlyChanged(std::string content, std::size_t changes = 20) {
    for (std::size_t i = 1; i <= changes; ++i)
        content[content.size() * i / (changes + 1)] ^= 0x5a;
    return content;
}

}  // namespace tl::installer::testing
