#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vocabulary/launch_options.h"

namespace tl::installer {

// Shared by the run loop and the watcher thread for one server run. `mutex` guards `stop`
// and `pendingVersion` and is never held during network or disk work.
struct UpdateWatch {
    explicit UpdateWatch(const LaunchOptions& options) : options(options) {}

    const LaunchOptions& options;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::optional<std::string> pendingVersion;  // read by the run loop only after the join
    std::thread thread;
};

// Body of the watcher thread; returns once `stop` is seen, throws nothing.
void watchForUpdates(UpdateWatch& watch, std::string current);

}  // namespace tl::installer
