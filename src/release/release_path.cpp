/*
 * Validates release paths taken from JSON and finds paths that clash once letter case is ignored.
 * A path is checked first as a whole, for its characters, and then component by component, for
 * names Windows would treat specially.
 */
#include "release/release_path.h"

#include <stdexcept>
#include <string_view>

#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Backslash and colon are absent, so '/' is the only separator and no drive letter or alternate
// stream can be written.
constexpr std::string_view kAllowedBytes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-. @()+,[]!'/";

// Windows opens a device instead of a file for these names, whatever the extension and
// trailing spaces, so a build may not name a file or folder after one.
bool isReservedDeviceName(std::string_view component) {
    // The stem ends at the first dot, not the last: "com1.tar.gz" gives "com1", and "con .txt"
    // gives "con" once its space is dropped.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    const std::string lower = asciiLowerCase(std::string(stem));
    if (lower.size() == 3)
        return lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
    if (lower.size() == 4) {
        const std::string_view prefix = std::string_view(lower).substr(0, 3);
        return (prefix == "com" || prefix == "lpt") && lower[3] >= '0' && lower[3] <= '9';
    }
    return false;
}

void checkComponent(std::string_view component) {
    // The empty test refuses "", "/a", "a/" and "a//b". Windows drops trailing dots and spaces, so
    // "a." would end up as the same file as "a".
    if (component.empty() || component.back() == '.' || component.back() == ' ') {
        throw std::runtime_error("Invalid manifest path component");
    }
    if (isReservedDeviceName(component))
        throw std::runtime_error("Reserved manifest path component");
}

}  // namespace

std::string validateReleasePath(const nlohmann::json& value, bool singleComponent) {
    // A value that is no string throws the JSON library's own exception, which is not a
    // std::runtime_error.
    std::string path = value.get<std::string>();
    // Two dots in a row are refused anywhere, so a name such as "a..b" fails too.
    if (path.find_first_not_of(kAllowedBytes) != std::string::npos ||
        path.find("..") != std::string::npos ||
        (singleComponent && path.find('/') != std::string::npos)) {
        throw std::runtime_error("Invalid manifest path");
    }
    const std::string_view view(path);
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = view.find('/', begin);
        checkComponent(view.substr(
            begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
        if (slash == std::string_view::npos)
            break;
        begin = slash + 1;
    }
    return path;
}

std::optional<std::string> CaseInsensitivePaths::add(std::string_view path) {
    // emplace leaves an existing entry alone, so the first spelling stays: after "Data/a.txt",
    // adding "data/A.txt" returns "Data/a.txt".
    const auto [at, added] =
        byFoldedPath_.emplace(asciiLowerCase(std::string(path)), std::string(path));
    if (added)
        return std::nullopt;
    return at->second;
}

}  // namespace tl::installer
