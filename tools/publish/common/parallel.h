#pragma once

#include <cstddef>
#include <functional>

namespace tl::installer::publish {

// The number of threads the machine runs at once (at least 1).
unsigned hardwareThreads();

// Runs work(index, worker) for every index below `count` on `threads` threads (worker is
// 0 .. threads-1, so that each thread can keep its own buffers). After the first failure
// no further index starts; that failure is rethrown once every thread has ended.
void forEachInParallel(std::size_t count, unsigned threads,
                       const std::function<void(std::size_t index, unsigned worker)>& work);

}  // namespace tl::installer::publish
