#pragma once

#include <string_view>

namespace tl::installer {

// What every build carries for the launcher to start the server with: the program, at the top
// of the build, and the entry point it is given, as release paths.
inline constexpr std::string_view kServerProgramPath = "node.exe";
inline constexpr std::string_view kServerEntryPointPath = "services/hosting/main.mjs";

}  // namespace tl::installer
