#pragma once

#include <string>

#include "platform/sha256.h"

namespace tl::installer::testing {

// SHA-256 of bytes held in memory, as lower-case hex: what a manifest entry names.
inline std::string sha256Of(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    const auto digest = hash.finish();
    return toHex(digest.data(), digest.size());
}

}  // namespace tl::installer::testing
