/*
 * Keeps one manifest file per version, named after the version's folder, so pruning can pair the
 * two by name alone. Pruning has to follow the removal of old version folders, because a manifest
 * stays as long as its folder exists.
 */
#include "state/kept_manifest.h"

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/remove_tree.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr std::string_view kManifestEnding = ".json";

}  // namespace

std::filesystem::path keptManifestFile(const std::filesystem::path& root,
                                       const std::string& version) {
    // Appends the ending as text; replace_extension would turn 1.4.0 into 1.4.json.
    return root / kManifestsFolderName / toWide(version + std::string(kManifestEnding));
}

void keepManifest(const std::filesystem::path& root, const std::string& version,
                  std::string_view document) {
    createFolders(root / kManifestsFolderName);
    writeFileAtomically(keptManifestFile(root, version), document);
}

std::optional<std::string> readKeptManifest(const std::filesystem::path& root,
                                            const std::string& version) {
    const auto file = keptManifestFile(root, version);
    if (!isRegularFile(file))
        return std::nullopt;
    return readWholeFile(file);
}

void pruneKeptManifests(const std::filesystem::path& root) {
    const auto versions = root / kVersionsFolderName;
    std::error_code error;
    std::filesystem::directory_iterator entry(root / kManifestsFolderName, error);
    if (error)
        return;
    for (const std::filesystem::directory_iterator end; entry != end; entry.increment(error)) {
        if (error)
            return;
        const auto name = entry->path().filename();
        // Cuts the five characters of the ending: 1.4.0.json gives 1.4.0. The min keeps the
        // unsigned subtraction from wrapping for names shorter than the ending.
        const auto stem = name.native().substr(
            0, name.native().size() - std::min(name.native().size(), kManifestEnding.size()));
        // A file named just .json is excluded by its length, since its empty stem would lead to
        // the versions folder itself and the entry would be kept.
        const bool isManifest = name.native().size() > kManifestEnding.size() &&
                                name.extension() == std::filesystem::path(kManifestEnding);
        if (isManifest && std::filesystem::is_directory(versions / stem, error) && !error)
            continue;
        removeTree(entry->path());
    }
}

}  // namespace tl::installer
