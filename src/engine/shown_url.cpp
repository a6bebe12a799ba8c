/*
 * Cuts the fragment and any user information out of a URL, returning text without a scheme or an @
 * otherwise unchanged.
 */
#include "engine/shown_url.h"

namespace tl::installer {

std::string shownUrl(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::string(url);
    const std::size_t authorityBegin = schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?", authorityBegin);
    const std::string_view authority = url.substr(
        authorityBegin,
        authorityEnd == std::string_view::npos ? authorityEnd : authorityEnd - authorityBegin);
    // The last @ counts, so u:p@q@host becomes host; an @ in the path or query lies outside the
    // authority.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    std::string shown(url.substr(0, authorityBegin));
    shown += url.substr(authorityBegin + at + 1);
    return shown;
}

}  // namespace tl::installer
