#include "platform/memory.h"

namespace tl::installer {

// The Windows heap is shared by all threads already.
void useFewAllocatorPools() noexcept {}

// The Windows heap gives large freed blocks back by itself.
void giveBackFreeMemory() noexcept {}

}  // namespace tl::installer
