/*
 * Shares out indexes through one atomic counter, so a thread that finishes early takes the next
 * index and uneven work stays balanced. The calling thread works too, as worker 0, beside the
 * threads it starts.
 */
#include "common/parallel.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tl::installer::publish {

unsigned hardwareThreads() {
    const unsigned threads = std::thread::hardware_concurrency();
    return threads == 0 ? 1 : threads;
}

void forEachInParallel(std::size_t count, unsigned threads,
                       const std::function<void(std::size_t index, unsigned worker)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto run = [&](unsigned worker) {
        for (;;) {
            const std::size_t index = next++;
            if (index >= count || failed)
                return;
            try {
                work(index, worker);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                failed = true;
                return;
            }
        }
    };
    // The caller counts as one of the threads: 3 items and 8 threads leave 3, of which 2 are
    // started.
    if (threads > count)
        threads = static_cast<unsigned>(count);
    std::vector<std::thread> pool;
    try {
        for (unsigned worker = 1; worker < threads; ++worker)
            pool.emplace_back(run, worker);
    } catch (...) {
        failed = true;  // no thread to spare: end the started ones, then report
        // Destroying a std::thread that is still joinable ends the process, so the started ones
        // are joined before the rethrow.
        for (auto& thread : pool)
            thread.join();
        throw;
    }
    run(0);
    for (auto& thread : pool)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace tl::installer::publish
