#include "platform/memory.h"

namespace tl::installer {

// The Windows heap is shared by all threads already.
void useFewAllocatorPools() noexcept {}

}  // namespace tl::installer
