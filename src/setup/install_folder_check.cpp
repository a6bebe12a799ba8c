/*
 * Walks from the resolved install root up through its parents and throws at the first folder that
 * is refused by name or is the player data folder itself. Reaching the file-system root means no
 * ancestor matched, and the check passes.
 */
#include "setup/install_folder_check.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/ordinal_text.h"

namespace tl::installer {
namespace {

constexpr std::array<std::string_view, 2> kRefusedFolderNames = {"Riot Games", "VALORANT"};

bool isRefusedName(const std::filesystem::path& name) {
    for (const auto refused : kRefusedFolderNames) {
        if (equalsIgnoringCase(name.native(), std::filesystem::path(refused).native()))
            return true;
    }
    return false;
}

}  // namespace

void checkInstallFolder(const LaunchOptions& options) {
    const auto roaming = roamingAppDataFolder();
    if (!roaming)
        throw std::runtime_error("Cannot locate your Windows user folder.");
    const auto playerData = resolvedPath(*roaming / "Tellur");
    auto candidate = resolvedPath(options.root);

    while (!candidate.empty()) {
        // D:\Games\VALORANT\tellur gets past this test for `tellur` and is refused one step up, at
        // its parent.
        if (isRefusedName(candidate.filename())) {
            throw std::runtime_error("Choose an install folder outside the Riot game folders.");
        }
        if (equalsIgnoringCase(candidate.native(), playerData.native())) {
            throw std::runtime_error("Choose an install folder outside your Tellur player data.");
        }
        // The parent of a root path is that same path, so without this stop the loop would never
        // end.
        if (candidate == candidate.root_path())
            return;
        candidate = candidate.parent_path();
    }
}

}  // namespace tl::installer
