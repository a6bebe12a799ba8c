#pragma once

#include <atomic>
#include <utility>

#include "engine/http_session.h"
#include "vocabulary/launch_options.h"  // every flow builds its client from its LaunchOptions
#include "vocabulary/update_settings.h"

namespace tl::installer {

struct TransferCrowd;

// What every flow that talks to the release server carries: the settings it reads and its
// own session.
struct ReleaseClient {
    ReleaseClient(const UpdateSettings& options, HttpSession session)
        : options(options), session(std::move(session)) {}

    const UpdateSettings& options;
    HttpSession session;
    // Set when the fetch running on this client is no longer wanted.
    const std::atomic<bool>* cancel = nullptr;
    // The transfers running beside this one for the same install, if any.
    TransferCrowd* crowd = nullptr;
};

}  // namespace tl::installer
