#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

// A file name whose status query fails (rather than finding nothing): one longer than a
// folder entry may be here. Nothing on Windows, where Wine answers such a query with "not
// there".
std::optional<std::string> unqueryableFileName();

// The system error codes of a program start that fails (std::system_category): for a program
// that is not there, a file that is no program (not executable here, no executable format on
// Windows) and a working folder that is not there.
struct StartFailureCodes {
    int missingProgram;
    int notAProgram;
    int missingFolder;
};
StartFailureCodes startFailureCodes();

}  // namespace tl::installer::testing
