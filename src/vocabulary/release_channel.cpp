#include "vocabulary/release_channel.h"

namespace tl::installer {
namespace {

NativeString native(std::string_view ascii) { return NativeString(ascii.begin(), ascii.end()); }

}  // namespace

std::optional<std::string> channelFromWord(NativeStringView word) {
    NativeString lower(word);
    for (auto& unit : lower) {
        if (unit >= 'A' && unit <= 'Z') unit = static_cast<NativeChar>(unit - 'A' + 'a');
    }
    if (lower == native("live") || lower == native("1")) return "live";
    if (lower == native("dev") || lower == native("2")) return "dev";
    return std::nullopt;
}

}  // namespace tl::installer
