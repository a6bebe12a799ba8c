#pragma once

#include "platform/native_text.h"

namespace tl::installer {

// Whole-string ordinal comparison ignoring letter case, independent of the user's locale.
bool equalsIgnoringCase(NativeStringView a, NativeStringView b) noexcept;

}  // namespace tl::installer
