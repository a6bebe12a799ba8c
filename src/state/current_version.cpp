#include "state/current_version.h"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/remove_tree.h"
#include "state/install_root.h"
#include "state/kept_manifest.h"
#include "state/version_in_use.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

bool isValidStoredVersion(const std::string& version) {
    return !version.empty() && version.find('/') == std::string::npos &&
           version.find('\\') == std::string::npos && version.find("..") == std::string::npos;
}

// Errors are ignored on purpose: an entry that stays is removed at the next switch.
void pruneVersions(const std::filesystem::path& versions, const std::string& keep) {
    const std::filesystem::path kept = toWide(keep);
    std::error_code error;
    std::filesystem::directory_iterator entry(versions, error);
    if (error)
        return;
    for (const std::filesystem::directory_iterator end; entry != end; entry.increment(error)) {
        if (error)
            return;
        // A folder a server still runs from goes at a later switch.
        if (entry->path().filename() != kept && !isVersionInUse(entry->path())) {
            removeTree(entry->path());
        }
    }
}

bool holdsExactly(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    if (std::filesystem::file_size(path, error) != text.size() || error)
        return false;
    try {
        return readWholeFile(path) == text;
    } catch (const std::exception&) {
        return false;  // written anew, which reports what is wrong
    }
}

}  // namespace

std::optional<std::string> readCurrentVersion(const std::filesystem::path& root) {
    const auto path = root / kCurrentVersionFileName;
    if (!fileExists(path))
        return std::nullopt;
    const auto document =
        nlohmann::json::parse(readWholeFile(path), nullptr, /*allow_exceptions=*/true,
                              /*ignore_comments=*/false);
    auto version = document.at("version").get<std::string>();
    if (!isValidStoredVersion(version))
        throw std::runtime_error(withDetail("Invalid current.json", toNarrow(path.native())));
    return version;
}

void writeCurrentVersion(const std::filesystem::path& root, const std::string& version) {
    const nlohmann::json document = {{"version", version}};
    const std::string text =
        document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    const auto path = root / kCurrentVersionFileName;
    // The same bytes again would cost two flushes at every check of a complete install.
    if (!holdsExactly(path, text))
        writeFileAtomically(path, text);
    pruneVersions(root / kVersionsFolderName, version);
    pruneKeptManifests(root);
}

}  // namespace tl::installer
