/*
 * Leaves the comparison to Windows, after ruling out texts of unequal length.
 */
#include "platform/ordinal_text.h"

#include <limits>

#include <windows.h>

namespace tl::installer {

bool equalsIgnoringCase(NativeStringView a, NativeStringView b) noexcept {
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<int>::max());
    // The system call takes lengths as int, so anything longer is answered as unequal before the
    // casts.
    if (a.size() != b.size() || a.size() > largest)
        return false;
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace tl::installer
