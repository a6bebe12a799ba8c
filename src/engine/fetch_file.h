#pragma once

#include <filesystem>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// Puts the file of `entry` at `destination`: copied from `reuseFrom` when identical, else
// made from `reuseFrom` with a patch the entry lists for it, else the compressed blob, else
// the raw blob; always verified.
void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom);

}  // namespace tl::installer
