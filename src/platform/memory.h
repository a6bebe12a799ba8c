#pragma once

namespace tl::installer {

// The allocator keeps few pools of its own for the process's threads: the launcher's
// threads allocate little, and every pool costs resident memory.
void useFewAllocatorPools() noexcept;

// Hands memory the allocator holds free back to the system, so that a large allocation that
// follows a large release does not add to the peak.
void giveBackFreeMemory() noexcept;

}  // namespace tl::installer
