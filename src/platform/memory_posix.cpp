#include "platform/memory.h"

#include <malloc.h>

namespace tl::installer {

void useFewAllocatorPools() noexcept {
    // glibc gives each new thread an arena of its own, up to eight per core; with dozens of
    // transfers at once, every further arena holds freed memory of its own (measured: a
    // second one raised the peak of a streamed install by 2-3 MiB).
    mallopt(M_ARENA_MAX, 1);
}

void giveBackFreeMemory() noexcept {
    malloc_trim(0);
}

}  // namespace tl::installer
