/*
 * Compares an installed build on disk with its manifest and returns a list of differences without
 * repairing them. The manifest's files and the launcher become one job list that several threads
 * work through, claiming indexes from a shared counter and storing verdicts in slots that match
 * the jobs. Once the threads are joined, the calling thread assembles the report, judges
 * version.json and walks the folder for files the manifest doesn't name. A damaged file is a
 * result, while an error that prevents judging a job ends the check with an exception.
 */
#include "engine/verify_build.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/file_digest.h"
#include "platform/atomic_file.h"
#include "state/install_root.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// Reading is bound by the disk more than by hashing: a few readers keep a disk busy, and
// each holds one hashing block, so memory stays small whatever the build.
constexpr unsigned kMostReaders = 8;

// The entry points into the caller's manifest, so the manifest must stay alive and unchanged until
// the readers are joined.
struct CheckJob {
    std::filesystem::path file;
    const ManifestFile* entry;
    FilePlace place;
};

// Nothing when the file is as published; reads it only when its size is right.
std::optional<FileDamage> damageOf(const CheckJob& job) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(job.file, error);
    // This test comes before the error test because a missing file may set the error code too, and
    // absence is a verdict here, not a failure.
    if (status.type() == std::filesystem::file_type::not_found)
        return FileDamage::missing;
    if (error)
        throw std::filesystem::filesystem_error("status", job.file, error);
    // A build never holds links: one would let the launcher judge a file elsewhere.
    if (status.type() != std::filesystem::file_type::regular)
        return FileDamage::changed;
    const auto size = std::filesystem::file_size(job.file, error);
    if (error)
        throw std::filesystem::filesystem_error("file_size", job.file, error);
    // With 1000 bytes published, a file of 600 is truncated and one of 1200 is changed, both
    // without being read. Only a file of exactly 1000 bytes is hashed.
    if (size < job.entry->size)
        return FileDamage::truncated;
    if (size > job.entry->size || fileSha256(job.file) != job.entry->sha256)
        return FileDamage::changed;
    return std::nullopt;
}

// Rebuilds the exact text version.json must hold, such as {"version":"1.2.3"} without spaces, and
// compares bytes, so the same JSON laid out differently counts as changed. A shorter file counts
// as truncated only when it is a prefix of that text, which includes an empty file.
std::optional<FileDamage> versionFileDamage(const std::filesystem::path& versionFolder,
                                            const std::string& version) {
    const auto file = versionFolder / kVersionFileName;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return FileDamage::missing;
    const std::string expected = nlohmann::json{{"version", version}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::strict);
    const auto text = status.type() == std::filesystem::file_type::regular ? tryReadWholeFile(file)
                                                                           : std::nullopt;
    if (text && *text == expected)
        return std::nullopt;
    return text && text->size() < expected.size() && expected.starts_with(*text)
               ? FileDamage::truncated
               : FileDamage::changed;
}

// The generic form uses "/" on Windows too, so the result can be looked up among manifest paths. A
// name that cannot be converted gets a placeholder, so one odd file is still listed and does not
// end the walk.
std::string releasePathOf(const std::filesystem::path& relative) {
    try {
        return toNarrow(relative.generic_string<NativeChar>());
    } catch (const std::exception&) {
        return "(a name that is not valid text)";
    }
}

// Everything in the folder that is neither a file of the build nor its version.json, with
// its path in the manifest's form. Folders count only through what they hold; a link is
// listed, never followed.
std::vector<std::string> filesNotInBuild(const ServerManifest& manifest,
                                         const std::filesystem::path& versionFolder) {
    // version.json is known from the start because versionFileDamage judges it; without this it
    // would be reported a second time as not in the build.
    std::set<std::string> known{std::string(kVersionFileName)};
    for (const auto& file : manifest.files)
        known.insert(file.path);
    std::vector<std::string> extra;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entry(versionFolder, error);
    // A version folder that cannot be opened adds no extra files. If it does not exist, the jobs
    // for the build's files already report them missing.
    if (error)
        return extra;
    for (const std::filesystem::recursive_directory_iterator end; entry != end;
         entry.increment(error)) {
        if (error)
            throw std::filesystem::filesystem_error("directory_iterator", versionFolder, error);
        // The type is taken without following links, so a link to a folder is not skipped here and
        // ends up in the list.
        if (entry->symlink_status().type() == std::filesystem::file_type::directory)
            continue;
        std::string path = releasePathOf(entry->path().lexically_relative(versionFolder));
        if (!known.contains(path))
            extra.push_back(std::move(path));
    }
    // Directory order is unspecified; sorting gives the same report for the same folder content.
    std::sort(extra.begin(), extra.end());
    return extra;
}

}  // namespace

std::string damageWord(FileDamage damage) {
    switch (damage) {
        case FileDamage::changed:
            return "changed";
        case FileDamage::truncated:
            return "truncated";
        case FileDamage::missing:
            return "missing";
        case FileDamage::notInBuild:
            return "not part of the build";
    }
    return "changed";
}

// Requires a manifest with a launcher entry, as that is dereferenced without a test.
BuildCheck checkInstalledBuild(const ServerManifest& manifest,
                               const std::filesystem::path& versionFolder,
                               const std::filesystem::path& installedLauncher,
                               const CheckProgress& progress) {
    std::vector<CheckJob> jobs;
    jobs.reserve(manifest.files.size() + 1);
    std::uint64_t total = 0;
    for (const auto& file : manifest.files) {
        jobs.push_back({versionFolder / toWide(file.path), &file, FilePlace::build});
        total += file.size;
    }
    // The launcher goes in last, which places it after the build's files in the report, and its
    // place tells the two apart.
    jobs.push_back({installedLauncher, &*manifest.launcher, FilePlace::root});
    total += manifest.launcher->size;

    std::vector<std::optional<FileDamage>> found(jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex reportLock;
    std::exception_ptr failure;
    std::uint64_t done = 0;
    const auto read = [&] {
        // The atomic increment gives an index to one thread only, so the slots of found need no
        // lock. After a failure the other readers finish their current file and take no more.
        for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
            try {
                found[i] = damageOf(jobs[i]);
            } catch (...) {
                std::lock_guard hold(reportLock);
                // Only the first exception is kept; later ones from readers already at work are
                // dropped.
                if (!failure)
                    failure = std::current_exception();
                failed = true;
                return;
            }
            if (progress) {
                std::lock_guard hold(reportLock);
                // The published size is added even when the file was missing or not hashed, so
                // done reaches total once the jobs are finished.
                done += jobs[i].entry->size;
                progress(done, total);
            }
        }
    };
    // hardware_concurrency may return 0, which the clamp turns into 1. The calling thread is one
    // of the readers: 16 cores give 8 readers, so 7 helpers, but 3 jobs start only 2.
    const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 1u, kMostReaders);
    std::vector<std::thread> helpers;
    try {
        for (unsigned helper = 1; helper < readers && helper < jobs.size(); ++helper)
            helpers.emplace_back(read);
    } catch (const std::system_error&) {
        // Fewer threads than wished for: the ones there are share the work.
    }
    read();
    // The helpers use this function's locals by reference, so they must be joined before it
    // returns or throws. After that, failure and found can be read without the lock.
    for (auto& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);

    BuildCheck check;
    check.filesChecked = jobs.size();
    // Walking the jobs in index order makes the report independent of which reader finished first.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (found[i])
            check.damaged.push_back({jobs[i].entry->path, jobs[i].place, *found[i]});
    }
    if (const auto damage = versionFileDamage(versionFolder, manifest.version))
        check.damaged.push_back({std::string(kVersionFileName), FilePlace::build, *damage});
    for (auto& path : filesNotInBuild(manifest, versionFolder))
        check.damaged.push_back({std::move(path), FilePlace::build, FileDamage::notInBuild});
    return check;
}

}  // namespace tl::installer
