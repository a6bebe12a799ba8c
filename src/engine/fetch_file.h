#pragma once

#include <filesystem>

#include "engine/release_client.h"
#include "release/server_manifest.h"

namespace tl::installer {

// When a fetched file must be on disk. A file of a staged build waits for its folder, which
// reaches the disk as a whole before it gets its name; a file that gets its final name at
// once (the build's launcher) is flushed before that rename.
enum class FileSync { withFolder, beforeRename };

// Puts the file of `entry` at `destination`: copied from `reuseFrom` when identical, else
// made from `reuseFrom` with a patch the entry lists for it, else the compressed blob, else
// the raw blob; always verified. Every route assembles the file under a partial name and
// gives it its mode before renaming it to `destination`, so that name only ever holds the
// whole file, ready to run; only a copy or a decompressed blob into a folder that waits for
// its own completion (FileSync::withFolder) is made in place.
void fetchFile(ReleaseClient& client, const ManifestFile& entry,
               const std::filesystem::path& destination, const std::filesystem::path& reuseFrom,
               FileSync sync = FileSync::withFolder);

}  // namespace tl::installer
