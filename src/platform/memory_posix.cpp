#include "platform/memory.h"

#include <malloc.h>

namespace tl::installer {

void useFewAllocatorPools() noexcept {
    // glibc gives each new thread an arena of its own, up to eight per core; with dozens of
    // transfers at once, every further arena holds freed memory of its own (measured: a
    // second one raised the peak of a streamed install by 2-3 MiB).
    mallopt(M_ARENA_MAX, 1);
    // Blocks from 128 KiB on always get mappings of their own, which go back whole when freed.
    // Left to itself, glibc raises this bound to the largest block freed so far (a decoder's
    // window: megabytes), and later blocks of that size then leave holes in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The top of the heap goes back to the system only past 2 MiB free: at glibc's 128 KiB,
    // nearly every body freed at the top shrank the heap, and each shrink stops every thread
    // of the process to flush its address translations (8% of the CPU time of an install of
    // 5,000 files). Where holding memory matters, it is handed back explicitly.
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
}

void giveBackFreeMemory() noexcept {
    malloc_trim(0);
}

}  // namespace tl::installer
