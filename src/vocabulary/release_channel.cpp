/*
 * Maps a typed channel word to its canonical name by comparing a lower-cased copy with the
 * accepted spellings.
 */
#include "vocabulary/release_channel.h"

#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Copying unit by unit holds only for ASCII, where one char is one platform unit.
NativeString native(std::string_view ascii) {
    return NativeString(ascii.begin(), ascii.end());
}

}  // namespace

std::optional<std::string> channelFromWord(NativeStringView word) {
    const NativeString lower = asciiLowerCase(NativeString(word));
    if (lower == native("live") || lower == native("1"))
        return "live";
    if (lower == native("dev") || lower == native("2"))
        return "dev";
    return std::nullopt;
}

}  // namespace tl::installer
