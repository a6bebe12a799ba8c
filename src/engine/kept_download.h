#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "release/server_manifest.h"

namespace tl::installer {

// The note beside a body that a failed fetch keeps in the downloads folder, so that a later
// fetch of the same file continues it: which route's body it is ("raw", "compressed",
// "patch <base digest>") and the validator of the answer that brought it.
struct KeptDownload {
    std::string route;
    std::string validator;
};

// Nothing when there is no note or it cannot be read as one.
std::optional<KeptDownload> readKeptDownload(const std::filesystem::path& note);
void writeKeptDownload(const std::filesystem::path& note, const KeptDownload& kept);

// Removes from the downloads folder whatever no file of `files` (or the launcher) may
// continue: a kept body never outlives the build it was for.
void pruneKeptDownloads(const std::filesystem::path& downloads, std::span<const ManifestFile> files,
                        const ManifestFile* launcher);

}  // namespace tl::installer
