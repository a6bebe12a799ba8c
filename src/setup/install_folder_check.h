#pragma once

#include "vocabulary/launch_options.h"

namespace tl::installer {

// Refuses an install root inside the game's folders or the Tellur player data.
void checkInstallFolder(const LaunchOptions& options);

}  // namespace tl::installer
