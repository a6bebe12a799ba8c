#include "engine/install_version.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/fetch_all.h"
#include "engine/fetch_file.h"
#include "engine/file_digest.h"
#include "engine/kept_download.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/folder_queries.h"
#include "platform/memory.h"
#include "platform/remove_tree.h"
#include "state/install_root.h"
#include "state/kept_manifest.h"
#include "vocabulary/console_output.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// A complete build costs one query per file; a large one is queried on several threads.
constexpr std::size_t kCheckThreads = 8;
constexpr std::size_t kFilesPerCheckThread = 256;
constexpr std::size_t kNoFinding = static_cast<std::size_t>(-1);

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
    removeTree(stagingFolder);
    createFolders(stagingFolder);

    std::uint64_t total = 0;
    for (const auto& file : manifest.files)
        total += file.size;
    DownloadProgress progress(manifest.version, total);

    fetchAll(client, manifest.files, stagingFolder, reuseFolder,
             [&](const ManifestFile& file) { progress.advance(file.size); });

    // Written last: its presence is what marks the folder complete.
    const nlohmann::json versionDocument = {{"version", manifest.version}};
    writeFileAtomically(stagingFolder / kVersionFileName,
                        versionDocument.dump(-1, ' ', /*ensure_ascii=*/false,
                                             nlohmann::json::error_handler_t::strict));
}

bool isSameFile(const std::filesystem::path& path, const ManifestFile& entry) {
    return fileExists(path) && fileMatches(path, entry);
}

}  // namespace

bool isVersionComplete(const ServerManifest& manifest, const std::filesystem::path& versionFolder) {
    const auto& files = manifest.files;
    const std::size_t threads =
        std::clamp<std::size_t>(files.size() / kFilesPerCheckThread, 1, kCheckThreads);
    const std::size_t share = (files.size() + threads - 1) / threads;

    // Each thread checks one run of files in manifest order and stops at its first finding;
    // the earliest finding decides, as if one thread had checked them all in order.
    struct Finding {
        std::size_t index = kNoFinding;
        std::exception_ptr failure;  // the query failed; else the file is missing or differs
    };
    std::vector<Finding> findings(threads);
    std::atomic<std::size_t> earliest{kNoFinding};
    const FolderQueries folder(versionFolder);
    const auto check = [&](std::size_t thread) {
        const std::size_t end = std::min(files.size(), (thread + 1) * share);
        for (std::size_t i = thread * share; i < end && i < earliest.load(); ++i) {
            try {
                const auto size = folder.regularFileSize(toWide(files[i].path));
                if (size && *size == files[i].size)
                    continue;
            } catch (...) {
                findings[thread].failure = std::current_exception();
            }
            findings[thread].index = i;
            std::size_t seen = earliest.load();
            while (i < seen && !earliest.compare_exchange_weak(seen, i)) {
            }
            return;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t thread = 1; thread < threads; ++thread)
            helpers.emplace_back(check, thread);
    } catch (const std::system_error&) {
        for (std::size_t thread = helpers.size() + 1; thread < threads; ++thread)
            check(thread);
    }
    check(0);
    for (std::thread& helper : helpers)
        helper.join();

    for (const Finding& finding : findings) {
        if (finding.index == kNoFinding)
            continue;
        if (finding.failure)
            std::rethrow_exception(finding.failure);
        return false;
    }
    return fileExists(versionFolder / kVersionFileName);
}

void activateStagedVersion(const std::filesystem::path& stagingFolder,
                           const std::filesystem::path& versionFolder) {
    if (!isFolder(stagingFolder)) {
        throw std::runtime_error(
            withDetail("Staged version directory is missing", toNarrow(stagingFolder.native())));
    }
    moveFolderWriteThrough(stagingFolder, versionFolder);
}

void installVersion(ReleaseClient& client, const std::filesystem::path& installRoot,
                    const ServerManifest& manifest,
                    const std::optional<std::string>& currentVersion,
                    FileDigestInAdvance* installedLauncher) {
    const auto versionsFolder = installRoot / kVersionsFolderName;
    const auto versionFolder = versionsFolder / toWide(manifest.version);
    std::optional<std::filesystem::path> reuseFolder;
    if (currentVersion)
        reuseFolder = versionsFolder / toWide(*currentVersion);

    // The documents' text and trees are gone by now, and the transfers' buffers after the
    // build: the launcher's decompression window is the largest allocation, and it comes last.
    giveBackFreeMemory();
    // What an earlier failed run kept is for this build's files alone.
    pruneKeptDownloads(installRoot / kDownloadsFolderName, manifest.files,
                       manifest.launcher ? &*manifest.launcher : nullptr);
    if (!isVersionComplete(manifest, versionFolder)) {
        const auto stagingFolder = versionsFolder / kStagingFolderName;
        stageVersion(client, manifest, stagingFolder, reuseFolder);
        // Before the folder has its name: a build is never there without what it was
        // installed from.
        if (!manifest.document.empty())
            keepManifest(installRoot, manifest.version, manifest.document);
        removeTree(versionFolder);
        activateStagedVersion(stagingFolder, versionFolder);
        giveBackFreeMemory();
    } else if (!manifest.document.empty() &&
               !isRegularFile(keptManifestFile(installRoot, manifest.version))) {
        // A build installed before manifests were kept.
        keepManifest(installRoot, manifest.version, manifest.document);
    }

    // The launcher is only ever downloaded, never copied from a local file. No folder flush
    // covers it, and current.json soon names the build that brought it, so it is on disk
    // before it gets its name.
    const auto& launcher = *manifest.launcher;
    const bool same = installedLauncher != nullptr
                          ? installedLauncher->matches(launcher)
                          : isSameFile(installRoot / kLauncherFileName, launcher);
    if (!same) {
        fetchFile(client, launcher, installRoot / kNewLauncherFileName, {}, FileSync::beforeRename);
    }
}

}  // namespace tl::installer
