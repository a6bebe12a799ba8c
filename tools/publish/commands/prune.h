#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tl::installer::publish {

struct PruneRequest {
    std::filesystem::path store;
    std::string publicKey;
    unsigned keep = 0;  // the newest added builds kept besides those a channel names
    std::chrono::seconds grace{7 * 24 * 3600};
};

// Removes the builds that no channel names beyond the `keep` newest, once no channel has
// named them for the grace period, and then the blobs and patches no remaining manifest
// names. Documents go first, then what they no longer name, so a launcher reading the store
// meanwhile never finds a manifest without its blobs. A blob that no manifest ever named
// (left by an interrupted add) goes once it is older than the grace period. Refuses to act on
// a store whose manifests do not verify: it could not tell what they name.
void pruneStore(const PruneRequest& request);

// The value of --grace: 0, or a whole number followed by s, m, h or d.
std::chrono::seconds parseGrace(const std::string& text);

}  // namespace tl::installer::publish
