#pragma once

#include <atomic>
#include <cstddef>

#include "engine/http_session.h"
#include "launcher/launch_options.h"

namespace tl::installer {

// Files of a build fetched at once, each over a kept-alive connection of its own; measured
// on one nginx over loopback (bench/README.md).
inline constexpr std::size_t kDefaultParallelFetches = 8;

// What every flow that talks to the release server carries: the options and its session.
struct ReleaseClient {
    const LaunchOptions& options;
    HttpSession session;
    std::size_t parallelFetches = kDefaultParallelFetches;
    // Set when the fetch running on this client is no longer wanted.
    const std::atomic<bool>* cancel = nullptr;
};

}  // namespace tl::installer
