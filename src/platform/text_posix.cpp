/*
 * Converts between native text and UTF-8 where both are byte strings, so either direction is a
 * check by isValidUtf8 and then a plain copy. Ill-formed text gives no value, while empty text
 * passes.
 */
#include "platform/native_text.h"

#include <cstdint>

namespace tl::installer {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 could only begin overlong forms, so with leads from 0xC2 this length
            // needs no range check below.
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The lead byte alone lets these through: E0 80 80 gives 0, ED A0 80 gives 0xD800 and F4
        // 90 80 80 gives 0x110000.
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> nativeToUtf8(NativeStringView text) {
    if (!isValidUtf8(text))
        return std::nullopt;
    return std::string(text);
}

std::optional<NativeString> utf8ToNative(std::string_view text) {
    if (!isValidUtf8(text))
        return std::nullopt;
    return NativeString(text);
}

}  // namespace tl::installer
