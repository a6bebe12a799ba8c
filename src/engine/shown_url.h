#pragma once

#include <string>
#include <string_view>

namespace tl::installer {

// A URL as messages show it: without a user name or password and without a fragment, so that
// a credential written into --server never reaches the console.
std::string shownUrl(std::string_view url);

}  // namespace tl::installer
