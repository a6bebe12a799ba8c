/*
 * Converts between UTF-8 and platform text, answering empty input before any conversion.
 */
#include "vocabulary/text.h"

#include <stdexcept>

namespace tl::installer {

std::string toNarrow(NativeStringView wide) {
    if (wide.empty())
        return {};
    auto narrow = nativeToUtf8(wide);
    if (!narrow)
        throw std::runtime_error("Invalid Windows text.");
    return std::move(*narrow);
}

NativeString toWide(std::string_view narrow) {
    if (narrow.empty())
        return {};
    auto wide = utf8ToNative(narrow);
    // The recursion goes one level deep, since this literal is itself valid UTF-8.
    if (!wide)
        return toWide("Invalid UTF-8 text");
    return std::move(*wide);
}

}  // namespace tl::installer
