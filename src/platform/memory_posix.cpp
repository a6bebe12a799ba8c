#include "platform/memory.h"

#include <malloc.h>

namespace tl::installer {

void useFewAllocatorPools() noexcept {
    // glibc gives each new thread an arena of its own, up to eight per core.
    mallopt(M_ARENA_MAX, 2);
}

void giveBackFreeMemory() noexcept {
    malloc_trim(0);
}

}  // namespace tl::installer
