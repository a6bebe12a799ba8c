#pragma once

#include "vocabulary/launch_options.h"

namespace tl::installer {

// The one-shot update (--once): brings the root up to the channel's published build. The
// caller holds the root's lock (lockInstallRoot).
int updateOnce(const LaunchOptions& options);

}  // namespace tl::installer
