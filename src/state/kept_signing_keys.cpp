/*
 * Stores and reloads the trust documents of an install root as plain files. The writers create
 * their folder first and then write; the readers turn a missing or unreadable file into an absent
 * result. A root change carries its version only in its file name, so a name written here must
 * parse back when the folder is listed.
 */
#include "state/kept_signing_keys.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

namespace fs = std::filesystem;

fs::path trustFolder(const fs::path& root) {
    return root / kTrustFolderName;
}

fs::path rootChangesFolder(const fs::path& root) {
    return trustFolder(root) / "roots";
}

std::optional<std::uint64_t> versionOfName(const fs::path& file) {
    if (file.extension() != ".json")
        return std::nullopt;
    const std::string stem = file.stem().string();
    std::uint64_t version = 0;
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), version);
    // Accepts one spelling per version, so no two files can claim the same one: "12.json" gives
    // 12, while "012.json", "12a.json", "0.json" and a number beyond 64 bits are refused.
    if (error != std::errc() || end != stem.data() + stem.size() || stem.empty() || stem[0] == '0')
        return std::nullopt;
    return version;
}

}  // namespace

bool hasKeptSigningKeys(const fs::path& root) {
    return fileExists(trustFolder(root) / kSigningKeysFileName);
}

std::optional<std::string> readKeptSigningKeys(const fs::path& root) {
    return tryReadWholeFile(trustFolder(root) / kSigningKeysFileName);
}

std::vector<KeptRootChange> readKeptRootChanges(const fs::path& root) {
    std::vector<KeptRootChange> changes;
    std::error_code error;
    // A missing folder sets the error and yields an empty list; an error midway ends the listing
    // with what was read so far.
    for (fs::directory_iterator entry(rootChangesFolder(root), error), end; !error && entry != end;
         entry.increment(error)) {
        const auto version = versionOfName(entry->path());
        if (!version)
            continue;
        if (auto document = tryReadWholeFile(entry->path()))
            changes.push_back({*version, std::move(*document)});
    }
    // Directory order is unspecified, and sorting by name would put "10" before "9", so the
    // numbers are compared.
    std::sort(changes.begin(), changes.end(),
              [](const auto& a, const auto& b) { return a.version < b.version; });
    return changes;
}

void keepRootChange(const fs::path& root, std::uint64_t version, std::string_view document) {
    createFolders(rootChangesFolder(root));
    writeFileAtomically(rootChangesFolder(root) / (std::to_string(version) + ".json"), document);
}

void keepSigningKeys(const fs::path& root, std::string_view document) {
    createFolders(trustFolder(root));
    writeFileAtomically(trustFolder(root) / kSigningKeysFileName, document);
}

}  // namespace tl::installer
