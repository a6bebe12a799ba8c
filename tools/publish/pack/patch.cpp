/*
 * Makes binary patches between blobs of a store, so that a file can be rebuilt from an earlier
 * content. patchBases reads the manifests of the channels and earlier versions to find, for each
 * path, older contents whose blobs are still there. storePatches then pairs each job with its
 * bases, keeps patches already stored, and runs writePatch for the rest in parallel. Beside the
 * thread count, the shared MemoryBudget limits how many run at once, going by the estimate
 * patchMemory makes beforehand.
 */
#include "pack/patch.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/parallel.h"
#include "common/progress.h"
#include "engine/apply_patch.h"
#include "platform/file_mapping.h"
#include "platform/zstd_patch.h"
#include "release/server_manifest.h"

namespace tl::installer::publish {
namespace {

// How much input the encoder takes between two releases of the mapped pages.
constexpr std::size_t kResidentStep = 64 << 20;

// Grants memory to patch contexts: a request waits until it fits beside the ones running.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

    // With a limit of 8 GiB and 5 in use, a request for 3 passes and one for 4 waits. A request
    // above the limit is granted once nothing else runs, as it would otherwise wait forever. Each
    // grant needs a release of the same amount.
    void acquire(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
        used_ += bytes;
        peak_ = std::max(peak_, used_);
    }
    void release(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        // Waiters ask for different amounts, so waking just one could pick a request that still
        // does not fit while another would.
        freed_.notify_all();
    }
    // Actual use can differ from what was granted; the report shows the larger.
    void observe(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        peak_ = std::max(peak_, bytes);
    }
    // Reads without the mutex, so it is meant for after the workers have finished.
    std::uint64_t peak() const { return peak_; }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t limit_, used_ = 0, peak_ = 0;
};

// Points into the `jobs` passed to storePatches, which must stay unchanged while tasks exist.
struct PatchTask {
    const PatchJob* job;
    const PatchBase* base;
    std::uint64_t memory;
};

// Writes the patch of one file from one base, in segments when one frame's window cannot
// cover both; 0 when it does not save enough.
std::uint64_t writePatch(const Store& store, const PatchTask& task, int level,
                         MemoryBudget& budget) {
    const PatchJob& job = *task.job;
    FileMapping base = FileMapping::openReadOnly(store.blob(task.base->sha256));
    FileMapping input = FileMapping::openReadOnly(store.blob(job.sha256));
    // The granted memory was worked out from the listed sizes; blobs of other sizes would be cut
    // into other segments and could need more.
    if (base.size() != task.base->size || input.size() != job.size) {
        throw std::runtime_error("a blob of " + job.sha256 + " or " + task.base->sha256 +
                                 " changed size");
    }
    ZstdPatchEncoder encoder(level);
    TemporaryFile patch(Store::temporaryIn(store.blobFolder()));
    std::ofstream stream(patch.path(), std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> output;
    std::uint64_t written = 0;
    std::size_t released = 0;
    // Each segment is encoded against its own slice of the base, and the results follow one
    // another in one file. `written` runs on across segments, as the saving is judged for the
    // whole patch.
    for (const auto& part :
         patchSegments(patchSegmentSize(base.size(), input.size()), base.size(), input.size())) {
        encoder.begin(base.data() + part.baseBegin, part.baseEnd - part.baseBegin,
                      input.data() + part.outputBegin, part.outputEnd - part.outputBegin);
        released = 0;
        for (bool done = false; !done;) {
            output.clear();
            done = encoder.next(output);
            // The mapped files' pages go back to the file cache as the work moves on; what
            // is looked at again is read again.
            if (encoder.consumed() - released >= kResidentStep) {
                base.releaseResident();
                input.releaseResident();
                released = encoder.consumed();
            }
            written += output.size();
            stream.write(reinterpret_cast<const char*>(output.data()),
                         static_cast<std::streamsize>(output.size()));
            // Given up as soon as it cannot save enough any more.
            if (!compressionPaysOff(job.transferSize, written)) {
                budget.observe(encoder.memoryUsed());
                return 0;
            }
        }
    }
    budget.observe(encoder.memoryUsed());
    // A stream keeps its error state, so one check after close covers every write and the final
    // flush. It has to precede the commit: storePatches takes any patch blob that is not empty as
    // complete.
    stream.close();
    if (!stream)
        throw std::runtime_error("cannot write " + patch.path().string());
    patch.commit(store.patchBlob(job.sha256, task.base->sha256));
    return written;
}

// What one patch's context needs: its largest frame's base and file.
std::uint64_t patchMemory(int level, std::uint64_t baseSize, std::uint64_t size) {
    // Must cut segments exactly as writePatch does. They are encoded one after another, so the
    // largest counts and not the sum.
    std::uint64_t most = 0;
    for (const auto& part : patchSegments(patchSegmentSize(baseSize, size), baseSize, size)) {
        most = std::max<std::uint64_t>(
            most, ZstdPatchEncoder::estimateMemory(level, part.baseEnd - part.baseBegin,
                                                   part.outputEnd - part.outputBegin));
    }
    return most;
}

// Missing and empty files both give 0, so callers have to treat size 0 separately.
std::uint64_t presentSize(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

}  // namespace

// The order of the manifests sets the order of bases in each list: live, dev, then earlier
// versions from the newest. A path whose old contents all lack a usable blob still gets an entry,
// with an empty list.
std::map<std::string, std::vector<PatchBase>> patchBases(const Store& store,
                                                         const std::vector<std::string>& publicKeys,
                                                         const std::string& version,
                                                         unsigned fromVersions) {
    std::vector<std::filesystem::path> manifests{store.channelManifest("live"),
                                                 store.channelManifest("dev")};
    const auto added = addedVersionsNewestFirst(store);
    for (const auto& earlier : added) {
        if (fromVersions == 0)
            break;
        // The version being published does not use up the count: with 1.3, 1.2, 1.1 and 1.0 added,
        // version 1.3 and a count of 2 take 1.2 and 1.1.
        if (earlier == version)
            continue;
        manifests.push_back(store.buildManifest(earlier));
        --fromVersions;
    }
    std::map<std::string, std::vector<PatchBase>> bases;
    for (const auto& file : manifests) {
        if (!std::filesystem::exists(file))
            continue;
        ServerManifest manifest;
        try {
            manifest = parseServerManifest(readSmallFile(file), publicKeys);
        } catch (const std::exception& error) {
            throw std::runtime_error(file.string() +
                                     " does not verify with this key: " + error.what());
        }
        // A channel may already point to this version, whose files are the targets and not bases.
        if (manifest.version == version)
            continue;
        for (const auto& entry : manifest.files) {
            auto& list = bases[entry.path];
            const bool known = std::any_of(list.begin(), list.end(), [&](const PatchBase& base) {
                return base.sha256 == entry.sha256;
            });
            // The blob must be there at its full size. Empty entries are excluded on their own,
            // because a missing blob would also compare equal to 0.
            if (!known && presentSize(store.blob(entry.sha256)) == entry.size && entry.size != 0) {
                list.push_back({entry.sha256, entry.size});
            }
        }
    }
    return bases;
}

// The result maps a file's digest to its bases' digests and the patch sizes. Pairs that were
// dropped, over budget or not worth it are simply absent.
std::map<std::string, std::map<std::string, std::uint64_t>> storePatches(
    const std::vector<PatchJob>& jobs, const Store& store, const PackSettings& settings,
    std::uint64_t memoryBudget, PatchTotals& totals) {
    std::map<std::string, std::map<std::string, std::uint64_t>> patches;
    std::vector<PatchTask> tasks;
    std::uint64_t bytes = 0;
    for (const auto& job : jobs) {
        for (const auto& base : job.bases) {
            if (base.sha256 == job.sha256 || job.size == 0)
                continue;
            if (const auto size = presentSize(store.patchBlob(job.sha256, base.sha256));
                size != 0) {
                // A patch blob is only ever written whole, so one that is there is settled.
                if (compressionPaysOff(job.transferSize, size))
                    patches[job.sha256][base.sha256] = size;
                // Also counts a stored patch that does not save enough against this transferSize;
                // it stays on disk but is not returned.
                ++totals.kept;
                continue;
            }
            const std::uint64_t memory = patchMemory(settings.level, base.size, job.size);
            if (memory > memoryBudget) {
                reportLine("no patch for " + job.path + " (" + readableSize(job.size) +
                           "): it needs " + readableSize(memory) +
                           " of memory, more than the budget of " + readableSize(memoryBudget) +
                           " (--patch-memory)");
                ++totals.overBudget;
                continue;
            }
            tasks.push_back({&job, &base, memory});
            bytes += job.size;
        }
    }
    // Largest first, so that no big file is left running alone at the end.
    std::sort(tasks.begin(), tasks.end(),
              [](const PatchTask& a, const PatchTask& b) { return a.job->size > b.job->size; });

    MemoryBudget budget(memoryBudget);
    std::mutex resultMutex;
    Progress progress("patched", tasks.size(), bytes);
    forEachInParallel(tasks.size(), settings.threads, [&](std::size_t index, unsigned) {
        const PatchTask& task = tasks[index];
        // Blocks this worker until the memory is free, so fewer patches than threads may run. It
        // stands outside the try, since a failed acquire has nothing to give back.
        budget.acquire(task.memory);
        std::uint64_t size = 0;
        try {
            size = writePatch(store, task, settings.level, budget);
        } catch (...) {
            // Without this, workers waiting for the memory might never wake and the failure would
            // not get out.
            budget.release(task.memory);
            throw;
        }
        budget.release(task.memory);
        {
            std::lock_guard lock(resultMutex);
            // A dropped patch leaves nothing in the store, so a later run with the same pair tries
            // it again.
            if (size == 0) {
                ++totals.dropped;
            } else {
                patches[task.job->sha256][task.base->sha256] = size;
                ++totals.made;
                totals.madeBytes += size;
            }
        }
        // Dropped patches count too, matching `bytes`, which summed the file size of every task.
        progress.fileDone(task.job->size);
    });
    totals.peakMemory = budget.peak();
    totals.memoryBudget = memoryBudget;
    progress.finish("memory at most " + readableSize(totals.peakMemory) + " of " +
                    readableSize(memoryBudget));
    return patches;
}

}  // namespace tl::installer::publish
