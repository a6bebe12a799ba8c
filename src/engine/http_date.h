#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tl::installer {

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", as the UTC second it
// names; nothing for any other text (the obsolete forms included).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace tl::installer
