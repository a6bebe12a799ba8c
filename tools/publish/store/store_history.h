#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "store/store.h"

namespace tl::installer::publish {

// What the store remembers about time, in history.json (never served):
// {"channels":{"live":{"version":"1.0","releasedAt":"2026-12-21T13:00:00Z"}},
//  "unnamedSince":{"0.9":"2026-12-20T10:00:00Z"}}
// When each channel got its build, and since when no channel names a build that one named.
// The grace period of prune counts from there: a launcher may still fetch such a build, and a
// cache may still serve the manifest that names it. A store from before the file has no
// entries; prune then starts the clock when it first sees a build unnamed.
struct StoreHistory {
    struct Release {
        std::string version;
        std::chrono::sys_seconds at;
    };
    std::map<std::string, Release> channels;                       // by channel
    std::map<std::string, std::chrono::sys_seconds> unnamedSince;  // by version
};

StoreHistory readStoreHistory(const Store& store);
void writeStoreHistory(const Store& store, const StoreHistory& history);

// After channels.json names `version` on `channel` instead of `before` (empty: nothing),
// with `stillNamed` true when the other channel names `before`.
void recordRelease(const Store& store, const std::string& channel, const std::string& version,
                   const std::string& before, bool beforeStillNamed);

std::chrono::sys_seconds secondsNow();

}  // namespace tl::installer::publish
