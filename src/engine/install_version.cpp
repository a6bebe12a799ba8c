#include "engine/install_version.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/fetch_all.h"
#include "engine/fetch_file.h"
#include "engine/file_digest.h"
#include "platform/files.h"
#include "state/atomic_file.h"
#include "state/file_system.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// One line per tens step reached, at most ten per installation.
class DownloadProgress {
public:
    DownloadProgress(const std::string& version, std::uint64_t total)
        : version_(version), total_(total) {}

    void advance(std::uint64_t size) {
        done_ += size;
        const std::int64_t percent =
            total_ == 0 ? 100 : static_cast<std::int64_t>(done_ * 100 / total_);
        if (percent / 10 != lastPercent_ / 10) {
            lastPercent_ = percent;
            logLine("Downloading " + version_ + ": " + std::to_string(percent) + "%");
        }
    }

private:
    const std::string& version_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::int64_t lastPercent_ = -1;
};

void stageVersion(ReleaseClient& client, const ServerManifest& manifest,
                  const std::filesystem::path& stagingFolder,
                  const std::optional<std::filesystem::path>& reuseFolder) {
    std::error_code ignored;
    std::filesystem::remove_all(stagingFolder, ignored);
    createFolders(stagingFolder);

    std::uint64_t total = 0;
    for (const auto& file : manifest.files) total += file.size;
    DownloadProgress progress(manifest.version, total);

    std::vector<FetchJob> jobs;
    jobs.reserve(manifest.files.size());
    for (const auto& file : manifest.files) {
        const std::filesystem::path relative = toWide(file.path);
        jobs.push_back({&file, stagingFolder / relative,
                        reuseFolder ? *reuseFolder / relative : std::filesystem::path()});
    }
    fetchAll(client, jobs, [&](const FetchJob& job) { progress.advance(job.entry->size); });

    // Written last: its presence is what marks the folder complete.
    const nlohmann::json versionDocument = {{"version", manifest.version}};
    writeFileAtomically(stagingFolder / kVersionFileName,
                        versionDocument.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

bool isSameFile(const std::filesystem::path& path, const ManifestFile& entry) {
    return fileExists(path) && fileSize(path) == entry.size && fileSha256(path) == entry.sha256;
}

}  // namespace

bool isVersionComplete(const ServerManifest& manifest, const std::filesystem::path& versionFolder) {
    for (const auto& file : manifest.files) {
        const auto path = versionFolder / toWide(file.path);
        if (!isRegularFile(path) || fileSize(path) != file.size) {
            return false;
        }
    }
    return fileExists(versionFolder / kVersionFileName);
}

void activateStagedVersion(const std::filesystem::path& stagingFolder,
                           const std::filesystem::path& versionFolder) {
    if (!isFolder(stagingFolder)) {
        throw std::runtime_error("Staged version directory is missing");
    }
    moveFolderWriteThrough(stagingFolder, versionFolder);
}

void installVersion(ReleaseClient& client, const std::filesystem::path& installRoot,
                    const ServerManifest& manifest,
                    const std::optional<std::string>& currentVersion) {
    const auto versionsFolder = installRoot / kVersionsFolderName;
    const auto versionFolder = versionsFolder / toWide(manifest.version);
    std::optional<std::filesystem::path> reuseFolder;
    if (currentVersion) reuseFolder = versionsFolder / toWide(*currentVersion);

    if (!isVersionComplete(manifest, versionFolder)) {
        const auto stagingFolder = versionsFolder / kStagingFolderName;
        stageVersion(client, manifest, stagingFolder, reuseFolder);
        std::error_code ignored;
        std::filesystem::remove_all(versionFolder, ignored);
        activateStagedVersion(stagingFolder, versionFolder);
    }

    // The launcher is only ever downloaded, never copied from a local file.
    const auto& launcher = *manifest.launcher;
    if (!isSameFile(installRoot / kLauncherFileName, launcher)) {
        fetchFile(client, launcher, installRoot / kNewLauncherFileName, {});
    }
}

}  // namespace tl::installer
