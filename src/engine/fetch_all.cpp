#include "engine/fetch_all.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/download_file.h"
#include "engine/fetch_file.h"
#include "engine/zstd_decompress.h"
#include "platform/memory.h"
#include "state/install_root.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// How far past the first unclaimed job a worker looks for one whose digest is not in flight
// and, better still, whose folder no other worker is writing in: making or removing a file
// locks its folder, and the files of one folder come one after the other in a build.
constexpr std::size_t kLookAhead = 256;
// Files fetched in a row after the pool last shrank before it may grow by one again.
constexpr std::size_t kGrowAfter = 32;
// What many transfers in flight may hold in buffers at once: a small file's body is gathered
// in one block of its own size, so the sizes of the small files running are the bound.
constexpr std::uint64_t kSmallBytesInFlight = 4u << 20;
// Files finished between two hand-backs of the allocator's free memory, when there are more
// workers than connections (streams): bodies of many sizes come and go on dozens of threads,
// and the holes between them stay resident otherwise. With a few connections the heap stays
// small and the hand-backs would cost time (the pages are touched again).
constexpr std::size_t kGiveBackEvery = 32;
// From this size a file has blocks of the writer's full size and threads of its own.
constexpr std::uint64_t kLargeFileFrom = 256u << 10;

// Large files, and files whose compressed body is decoded as it arrives (a decoder with its
// buffers each), are as many at once as there are connections without streams.
bool isLarge(const ManifestFile& job) {
    return job.size >= kLargeFileFrom || job.packedSize > ZstdFileWriter::kGatheredUpTo;
}

// A number per job for the folder its file goes into.
std::vector<std::uint32_t> folderNumbers(std::span<const ManifestFile> jobs) {
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    std::vector<std::uint32_t> result;
    result.reserve(jobs.size());
    for (const ManifestFile& job : jobs) {
        const std::string_view path = job.path;
        const std::size_t slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        result.push_back(
            numbers.try_emplace(folder, static_cast<std::uint32_t>(numbers.size())).first->second);
    }
    return result;
}

// One file of the build into its place; the paths are made only when it is fetched, so that
// a build of many files costs no list of paths.
void fetchInto(ReleaseClient& client, const ManifestFile& file, const std::filesystem::path& folder,
               const std::optional<std::filesystem::path>& reuseFolder) {
    const std::filesystem::path relative = toWide(file.path);
    fetchFile(client, file, folder / relative,
              reuseFolder ? *reuseFolder / relative : std::filesystem::path());
}

// The folders every worker would make, made once beforehand in order: workers racing to
// make one folder would do so a varying number of times. Failures are left to the file's own
// fetch, so that they still come in manifest order.
void prepareFolders(const ReleaseClient& client, std::span<const ManifestFile> jobs,
                    const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(client.options.root / kDownloadsFolderName, ignored);
    // Compared as text: a path for each of many files would cost more than the folders.
    std::optional<std::string_view> made;
    for (const ManifestFile& job : jobs) {
        const std::string_view path = job.path;
        const std::size_t slash = path.rfind('/');
        const std::string_view parent =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (parent == made)
            continue;
        std::filesystem::create_directories(folder / toWide(parent), ignored);
        made = parent;
    }
}

class FetchQueue {
  public:
    FetchQueue(std::span<const ManifestFile> jobs, const std::filesystem::path& folder,
               const std::optional<std::filesystem::path>& reuseFolder, std::size_t workers,
               std::size_t mostLarge, const std::function<void(const ManifestFile&)>& fetched)
        : jobs_(jobs),
          mostLarge_(mostLarge),
          folder_(folder),
          reuseFolder_(reuseFolder),
          fetched_(fetched),
          claimed_(jobs.size(), false),
          done_(jobs.size(), false),
          folders_(folderNumbers(jobs)),
          running_(workers, kNone),
          workers_(workers),
          limit_(workers) {
        writers_.assign(
            folders_.empty() ? 0 : *std::max_element(folders_.begin(), folders_.end()) + 1, 0);
        for (std::size_t i = 0; i < workers; ++i)
            cancels_.push_back(std::make_unique<std::atomic<bool>>(false));
        crowd_.pool = limit_;
    }

    const std::atomic<bool>* cancelFlagOf(std::size_t worker) const {
        return cancels_[worker].get();
    }
    TransferCrowd* crowd() { return &crowd_; }

    void work(ReleaseClient& client, std::size_t worker) {
        for (;;) {
            const std::size_t job = claim(worker, client);
            if (job == kNone)
                return;
            std::exception_ptr failure;
            try {
                fetchInto(client, jobs_[job], folder_, reuseFolder_);
            } catch (const ConnectionLimited&) {
                giveBack(worker, job);
                continue;
            } catch (...) {
                failure = std::current_exception();
            }
            if (finish(worker, job, failure))
                giveBackFreeMemory();
        }
    }

    // The worker whose session goes back to the caller: after the pool shrank, the last one
    // that fetched a file, whose connection is open; a new one might be refused while the
    // hosting still counts the connections just closed.
    std::size_t heir() {
        std::lock_guard lock(mutex_);
        return shrinkShown_ && lastDone_ != kNone ? lastDone_ : 0;
    }

    void rethrowFirstFailure() const {
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    static void closeConnections(ReleaseClient& client) {
        try {
            client.session = openHttpSession();
        } catch (const std::exception&) {
            // The old one is gone all the same.
        }
    }

    // The next job this worker may start, or kNone when no job is left for it.
    std::size_t claim(std::size_t worker, ReleaseClient& client) {
        std::unique_lock lock(mutex_);
        bool closed = false;
        for (;;) {
            const std::size_t limit = std::min(jobs_.size(), firstFailure_);
            while (next_ < limit && claimed_[next_])
                ++next_;
            if (next_ >= limit) {
                unreserve(worker);
                // A hosting that counts connections counts this one as long as it stays
                // open, also while the last transfers run and any of them given back is
                // fetched again; the last worker keeps its own for the caller.
                if (shrinkShown_ && active_ > 0) {
                    lock.unlock();
                    closeConnections(client);
                }
                return kNone;
            }
            const bool slotHeld = reservedFor_ != kNone && reservedFor_ != worker;
            if (active_ + (slotHeld ? 1 : 0) >= limit_) {
                // The pool is smaller than the workers: this one waits without a connection,
                // which the hosting would count against its limit.
                if (!closed) {
                    closed = true;
                    lock.unlock();
                    closeConnections(client);
                    lock.lock();
                    continue;
                }
                changed_.wait(lock);
                continue;
            }
            const std::size_t end = std::min(limit, next_ + kLookAhead);
            std::size_t chosen = kNone;
            for (std::size_t job = next_; job < end; ++job) {
                if (claimed_[job] || (chosen != kNone && writers_[folders_[job]] != 0))
                    continue;
                if (inFlight_.contains(jobs_[job].sha256) || !fitsMemory(jobs_[job]))
                    continue;
                if (chosen == kNone)
                    chosen = job;  // the earliest that may start
                if (writers_[folders_[job]] == 0) {
                    chosen = job;  // the earliest in a folder of its own
                    break;
                }
            }
            if (chosen != kNone) {
                claimed_[chosen] = true;
                inFlight_.insert(jobs_[chosen].sha256);
                take(jobs_[chosen], +1);
                ++writers_[folders_[chosen]];
                running_[worker] = chosen;
                ++active_;
                if (reservedFor_ == worker)
                    reservedFor_ = kNone;
                cancels_[worker]->store(false);
                return chosen;
            }
            unreserve(worker);
            if (shrinkShown_ && !closed) {
                closed = true;
                lock.unlock();
                closeConnections(client);
                lock.lock();
                continue;
            }
            changed_.wait(lock);  // every candidate waits for a job of its digest
        }
    }

    void unreserve(std::size_t worker) {
        if (reservedFor_ == worker) {
            reservedFor_ = kNone;
            changed_.notify_all();
        }
    }

    // Releases what claim() took for the job.
    void release(std::size_t worker, std::size_t job) {
        running_[worker] = kNone;
        --active_;
        inFlight_.erase(inFlight_.find(jobs_[job].sha256));
        take(jobs_[job], -1);
        --writers_[folders_[job]];
        changed_.notify_all();
    }

    // The hosting took no more connections: the pool shrinks by one and the job goes back to
    // the queue, to be fetched again as if it had never started.
    void giveBack(std::size_t worker, std::size_t job) {
        std::lock_guard lock(mutex_);
        release(worker, job);
        claimed_[job] = false;
        next_ = std::min(next_, job);
        successes_ = 0;
        if (limit_ > 1) {
            --limit_;
            crowd_.pool = limit_;
            if (!shrinkShown_) {
                shrinkShown_ = true;
                logLine("The release server takes fewer connections; fetching at most " +
                        std::to_string(limit_) + " files at once.");
            }
        }
    }

    // Whether the allocator's free memory is due to go back to the system.
    bool finish(std::size_t worker, std::size_t job, std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        release(worker, job);
        const bool giveBackDue = workers_ > mostLarge_ && ++finished_ % kGiveBackEvery == 0;
        finishJob(worker, job, failure);
        return giveBackDue;
    }

    void finishJob(std::size_t worker, std::size_t job, std::exception_ptr failure) {
        // In a pool smaller than the workers, the freed place stays with this worker and its
        // open connection: another worker would open one more while this one's is still
        // counted by the hosting.
        if (limit_ < workers_)
            reservedFor_ = worker;
        if (!failure) {
            crowd_.served = true;
            lastDone_ = worker;
        }
        if (!failure && limit_ < workers_ && ++successes_ >= kGrowAfter) {
            ++limit_;
            crowd_.pool = limit_;
            successes_ = 0;
        }
        if (job > firstFailure_)
            return;  // dropped: an earlier job failed
        if (failure) {
            fail(job, failure);
            return;
        }
        done_[job] = true;
        // Reported in order, so that what is shown is what one job after the other shows.
        while (reported_ < jobs_.size() && done_[reported_] && reported_ < firstFailure_) {
            try {
                fetched_(jobs_[reported_]);
            } catch (...) {
                fail(reported_, std::current_exception());
                return;
            }
            ++reported_;
        }
    }

    // Whether the job may start beside those running without their buffers outgrowing the
    // bound; with nothing running every job may.
    bool fitsMemory(const ManifestFile& job) const {
        if (inFlight_.empty())
            return true;
        if (isLarge(job))
            return largeRunning_ < mostLarge_;
        return smallBytes_ + job.size <= kSmallBytesInFlight;
    }

    void take(const ManifestFile& job, int sign) {
        if (isLarge(job))
            largeRunning_ = sign > 0 ? largeRunning_ + 1 : largeRunning_ - 1;
        else
            smallBytes_ = sign > 0 ? smallBytes_ + job.size : smallBytes_ - job.size;
    }

    void fail(std::size_t job, std::exception_ptr failure) {
        firstFailure_ = job;
        failure_ = failure;
        for (std::size_t other = 0; other < running_.size(); ++other) {
            if (running_[other] != kNone && running_[other] > job)
                cancels_[other]->store(true);
        }
    }

    std::span<const ManifestFile> jobs_;
    const std::size_t mostLarge_;  // large files running at once
    const std::filesystem::path& folder_;
    const std::optional<std::filesystem::path>& reuseFolder_;
    const std::function<void(const ManifestFile&)>& fetched_;
    std::vector<std::unique_ptr<std::atomic<bool>>> cancels_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> claimed_;
    std::vector<bool> done_;
    std::size_t next_ = 0;      // no job before it is unclaimed
    std::size_t reported_ = 0;  // every job before it has been reported fetched
    std::multiset<std::string_view> inFlight_;
    const std::vector<std::uint32_t> folders_;  // per job
    std::vector<std::uint32_t> writers_;        // per folder: running jobs writing in it
    std::vector<std::size_t> running_;          // per worker
    std::size_t firstFailure_ = kNone;
    std::exception_ptr failure_;
    TransferCrowd crowd_;
    const std::size_t workers_;
    std::size_t limit_;          // workers that may run a job at once
    std::size_t active_ = 0;     // workers running a job
    std::size_t successes_ = 0;  // since the pool last shrank or grew
    bool shrinkShown_ = false;
    std::size_t reservedFor_ = kNone;  // the worker that may take the next free place
    std::size_t lastDone_ = kNone;     // the worker that last fetched a file
    std::size_t largeRunning_ = 0;
    std::uint64_t smallBytes_ = 0;  // sizes of the small files running
    std::size_t finished_ = 0;
};

}  // namespace

void fetchAll(ReleaseClient& client, std::span<const ManifestFile> jobs,
              const std::filesystem::path& folder,
              const std::optional<std::filesystem::path>& reuseFolder,
              const std::function<void(const ManifestFile&)>& fetched) {
    // The documents came over the client's session: when its connection multiplexes, every
    // worker's requests become streams on it.
    const bool streams = client.session.multiplexes();
    const std::size_t connections = std::max<std::size_t>(client.options.parallelFetches, 1);
    const std::size_t workers = std::min(
        streams ? std::max(client.options.parallelStreams, connections) : connections, jobs.size());
    if (workers <= 1) {
        for (const ManifestFile& job : jobs) {
            fetchInto(client, job, folder, reuseFolder);
            fetched(job);
        }
        return;
    }

    prepareFolders(client, jobs, folder);
    FetchQueue queue(jobs, folder, reuseFolder, workers, connections, fetched);
    // The first worker carries the client's own session, and with it its kept-alive
    // connection; it is handed back whatever happens.
    std::vector<ReleaseClient> clients;
    clients.reserve(workers);
    clients.emplace_back(client.options, std::move(client.session));
    struct GiveBack {
        ReleaseClient& to;
        ReleaseClient* from;
        ~GiveBack() { to.session = std::move(from->session); }
    } giveBack{client, &clients.front()};
    for (std::size_t worker = 1; worker < workers; ++worker)
        clients.emplace_back(client.options, streams
                                                 ? openHttpSessionBeside(clients.front().session)
                                                 : openHttpSession());
    for (std::size_t worker = 0; worker < workers; ++worker) {
        clients[worker].cancel = queue.cancelFlagOf(worker);
        clients[worker].crowd = queue.crowd();
    }

    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (std::size_t worker = 1; worker < workers; ++worker)
            threads.emplace_back(
                [&queue, &clients, worker] { queue.work(clients[worker], worker); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones that run, this one included, do the work.
    }
    queue.work(clients[0], 0);
    for (std::thread& thread : threads)
        thread.join();
    giveBack.from = &clients[queue.heir()];
    queue.rethrowFirstFailure();
}

}  // namespace tl::installer
