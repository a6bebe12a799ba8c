#pragma once

#include "engine/http_session.h"
#include "launcher/launch_options.h"

namespace tl::installer {

// What every flow that talks to the release server carries: the options and its session.
struct ReleaseClient {
    const LaunchOptions& options;
    HttpSession session;
};

}  // namespace tl::installer
