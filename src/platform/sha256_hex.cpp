/*
 * Turns bytes into hexadecimal text, and hashes a block of memory by taking one Sha256 from
 * construction to finish.
 */
#include "platform/sha256.h"

namespace tl::installer {

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // A byte 0x4F gives '4' from its high nibble, then 'f' from its low one.
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    const auto digest = hash.finish();
    return toHex(digest.data(), digest.size());
}

}  // namespace tl::installer
