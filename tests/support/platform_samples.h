#pragma once

#include <filesystem>
#include <vector>

#include "platform/native_text.h"

namespace tl::installer::testing {

// Where the two platforms' text services differ, so one contract test covers both.

// Native texts that no conversion accepts: broken UTF-8 here, broken UTF-16 on Windows.
std::vector<NativeString> invalidNativeTexts();

// Whether ignoring case folds letters beyond ASCII: CompareStringOrdinal upper-cases all of
// Unicode, the POSIX stand-in ASCII only.
bool foldsCaseBeyondAscii();

// What the standard library reports for an installed program ("node.exe"): 0755 here, as
// the platform layer sets it; on Windows, whose files have no such bits, 0777.
std::filesystem::perms installedProgramPermissions();

// Whether a test can make symbolic links: not with the Windows runtime of the cross build,
// which does not implement them (and Windows asks a privilege for them).
bool symbolicLinksAvailable();

}  // namespace tl::installer::testing
