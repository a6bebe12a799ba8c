#pragma once

#include <string>
#include <string_view>

namespace tl::installer {

// A failure's fixed text followed by its detail (docs/messages.md): "fixed: detail", or
// "Fixed sentence. (detail)" when the fixed text ends in a full stop, so the fixed text
// always comes first, unchanged.
std::string withDetail(std::string_view fixed, std::string_view detail);

}  // namespace tl::installer
