#pragma once

#include <string>

namespace tl::installer {

// What --help prints: the options (one line each), the modes, the exit codes and the
// environment variables the launcher reads.
std::string launcherUsage();

}  // namespace tl::installer
