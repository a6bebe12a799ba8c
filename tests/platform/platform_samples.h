#pragma once

#include <vector>

#include "platform/native_text.h"

namespace tl::installer::testing {

// Where the two platforms' text services differ, so one contract test covers both.

// Native texts that no conversion accepts: broken UTF-8 here, broken UTF-16 on Windows.
std::vector<NativeString> invalidNativeTexts();

// Whether ignoring case folds letters beyond ASCII: CompareStringOrdinal upper-cases all of
// Unicode, the POSIX stand-in ASCII only.
bool foldsCaseBeyondAscii();

}  // namespace tl::installer::testing
