/*
 * Converts between UTF-16 and UTF-8 with the Windows API in two passes: the first call only asks
 * for the size, the second fills a string of that size. Ill-formed text gives no value instead of
 * replacement characters.
 */
#include "platform/native_text.h"

#include <limits>

#include <windows.h>

namespace tl::installer {

std::optional<std::string> nativeToUtf8(NativeStringView text) {
    // The API refuses a length of zero, and its result 0 would pass for ill-formed text below.
    if (text.empty())
        return std::string();
    // The API takes lengths as int; longer text is refused before the cast could change its
    // length.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                           nullptr, 0, nullptr, nullptr);
    if (size == 0)
        return std::nullopt;
    std::string narrow(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, narrow.data(),
                              size, nullptr, nullptr) != size) {
        return std::nullopt;
    }
    return narrow;
}

std::optional<NativeString> utf8ToNative(std::string_view text) {
    if (text.empty())
        return NativeString();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    const int length = static_cast<int>(text.size());
    // Counted in wide characters: the four UTF-8 bytes of U+1F600 give 2, a surrogate pair.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0)
        return std::nullopt;
    NativeString wide(static_cast<std::size_t>(size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                              size) != size) {
        return std::nullopt;
    }
    return wide;
}

}  // namespace tl::installer
