#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// Runs fetchFile for every file into `folder` at its release path, offering the file of the
// same path in `reuseFolder`, up to client.options.parallelFetches files at once, each worker
// with a session of its own (the first one borrows the client's). Files of the same digest
// share one partial file and never run at once. `fetched` is called for each file in their
// order, one call at a time, once the file and every file before it are in place.
//
// Fails as if the files had been fetched one after the other in order: after the first
// failure no later file starts, every earlier one still runs to its end, running later ones
// are cancelled or their results dropped, and the failure of the earliest failing file is
// thrown.
void fetchAll(ReleaseClient& client, std::span<const ManifestFile> files,
              const std::filesystem::path& folder,
              const std::optional<std::filesystem::path>& reuseFolder,
              const std::function<void(const ManifestFile&)>& fetched);

}  // namespace tl::installer
