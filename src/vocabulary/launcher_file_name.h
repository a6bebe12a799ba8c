#pragma once

#include <string_view>

namespace tl::installer {

// The launcher's own file name: in an install root, in a build and in its manifest alike.
inline constexpr std::string_view kLauncherFileName = "TellurServer.exe";

}  // namespace tl::installer
