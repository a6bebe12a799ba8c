#include "engine/kept_download.h"

#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"

namespace tl::installer {
namespace {

constexpr std::size_t kDigestLength = 64;

}  // namespace

std::optional<KeptDownload> readKeptDownload(const std::filesystem::path& note) {
    if (!fileExists(note))
        return std::nullopt;
    try {
        const nlohmann::json document = nlohmann::json::parse(readWholeFile(note));
        return KeptDownload{document.at("route").get<std::string>(),
                            document.at("validator").get<std::string>()};
    } catch (const std::exception&) {
        return std::nullopt;  // a torn or foreign note: the body starts again
    }
}

void writeKeptDownload(const std::filesystem::path& note, const KeptDownload& kept) {
    const nlohmann::json document = {{"route", kept.route}, {"validator", kept.validator}};
    writeFileAtomically(note,
                        document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void pruneKeptDownloads(const std::filesystem::path& downloads, std::span<const ManifestFile> files,
                        const ManifestFile* launcher) {
    std::error_code error;
    std::filesystem::directory_iterator entries(downloads, error);
    if (error || entries == std::filesystem::directory_iterator())
        return;  // no folder yet, none to read or nothing in it: nothing kept
    // Only a run that failed leaves something here; the others need no set of the build.
    std::set<std::string, std::less<>> wanted;
    for (const ManifestFile& file : files)
        wanted.insert(file.sha256);
    if (launcher != nullptr)
        wanted.insert(launcher->sha256);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() > kDigestLength && name[kDigestLength] == '.' &&
            wanted.contains(std::string_view(name).substr(0, kDigestLength)))
            continue;
        removeQuietly(entry.path());
    }
}

}  // namespace tl::installer
