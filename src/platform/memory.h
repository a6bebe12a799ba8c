#pragma once

namespace tl::installer {

// The allocator keeps few pools of its own for the process's threads: the launcher's
// threads allocate little, and every pool costs resident memory.
void useFewAllocatorPools() noexcept;

}  // namespace tl::installer
