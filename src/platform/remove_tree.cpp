#include "platform/remove_tree.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace tl::installer {
namespace {

// Measured on an update of a 5,000-file build: 8 threads bring the whole update to 0.65 of
// its time with one; where other writers keep the disk busy, removing the replaced build on
// 32 takes about two thirds of the time it takes on 8.
constexpr std::size_t kThreads = 32;
constexpr std::size_t kFilesPerThread = 64;  // below this a thread costs more than it saves

// The files of one folder, in runs that threads take one at a time. Removing a file locks its
// folder, so the runs are ordered round the folders: threads taking the next runs work in
// different folders.
std::vector<std::vector<std::filesystem::path>> runsAcrossFolders(
    std::vector<std::vector<std::filesystem::path>>& byFolder) {
    std::vector<std::vector<std::filesystem::path>> runs;
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (auto& files : byFolder) {
            const std::size_t begin = round * kFilesPerThread;
            if (begin >= files.size())
                continue;
            any = true;
            const std::size_t end = std::min(files.size(), begin + kFilesPerThread);
            runs.emplace_back(std::make_move_iterator(files.begin() + begin),
                              std::make_move_iterator(files.begin() + end));
        }
        if (!any)
            return runs;
    }
}

void removeContent(const std::filesystem::path& folder) noexcept {
    try {
        std::vector<std::vector<std::filesystem::path>> byFolder;
        std::map<std::filesystem::path, std::size_t> folderIndex;
        std::vector<std::filesystem::path> folders;  // parents before their children
        std::size_t fileCount = 0;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
             !error && entry != end; entry.increment(error)) {
            std::error_code ignored;
            if (entry->symlink_status(ignored).type() == std::filesystem::file_type::directory) {
                folders.push_back(entry->path());
                continue;
            }
            const auto [found, added] =
                folderIndex.try_emplace(entry->path().parent_path(), byFolder.size());
            if (added)
                byFolder.emplace_back();
            byFolder[found->second].push_back(entry->path());
            ++fileCount;
        }
        const auto runs = runsAcrossFolders(byFolder);

        const std::size_t threads = std::min(kThreads, fileCount / kFilesPerThread);
        std::atomic<std::size_t> next{0};
        const auto removeFiles = [&] {
            for (std::size_t i = next++; i < runs.size(); i = next++) {
                for (const auto& file : runs[i]) {
                    std::error_code ignored;
                    std::filesystem::remove(file, ignored);
                }
            }
        };
        std::vector<std::thread> helpers;
        try {
            for (std::size_t i = 1; i < threads; ++i)
                helpers.emplace_back(removeFiles);
        } catch (const std::system_error&) {
            // Fewer helpers; this thread removes what they do not.
        }
        removeFiles();
        for (std::thread& helper : helpers)
            helper.join();

        for (auto child = folders.rbegin(); child != folders.rend(); ++child) {
            std::error_code ignored;
            std::filesystem::remove(*child, ignored);
        }
    } catch (...) {
        // Out of memory while listing: what is left goes the slow way.
    }
}

}  // namespace

void removeTree(const std::filesystem::path& folder) noexcept {
    std::error_code notThere;
    // A link to a folder is only unlinked: listing it would follow the link.
    if (std::filesystem::symlink_status(folder, notThere).type() ==
        std::filesystem::file_type::directory) {
        removeContent(folder);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace tl::installer
