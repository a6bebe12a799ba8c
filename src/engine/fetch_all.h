#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

struct FetchJob {
    const ManifestFile* entry = nullptr;
    std::filesystem::path destination;
    std::filesystem::path reuseFrom;  // empty: nothing to reuse
};

// Runs fetchFile for every job, up to client.options.parallelFetches at once, each worker with a
// session of its own (the first one borrows the client's). Jobs of the same digest share
// one partial file and never run at once. `fetched` is called for each job in their order,
// one call at a time, once the job and every job before it have finished.
//
// Fails as if the jobs had run one after the other in order: after the first failure no
// later job starts, every earlier one still runs to its end, running later ones are
// cancelled or their results dropped, and the failure of the earliest failing job is
// thrown.
void fetchAll(ReleaseClient& client, std::span<const FetchJob> jobs,
              const std::function<void(const FetchJob&)>& fetched);

}  // namespace tl::installer
