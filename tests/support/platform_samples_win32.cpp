#include "support/platform_samples.h"

#include <windows.h>

namespace tl::installer::testing {

std::vector<NativeString> invalidNativeTexts() {
    // A lone high half, a lone low half, a low half before its high half, one at the end.
    return {NativeString(1, wchar_t(0xD800)), NativeString(1, wchar_t(0xDC00)),
            NativeString{wchar_t(0xDC00), wchar_t(0xD800)},
            NativeString{L'o', L'k', wchar_t(0xD83D)}};
}

bool foldsCaseBeyondAscii() {
    return true;
}

std::filesystem::perms installedProgramPermissions() {
    return std::filesystem::perms(0777);
}

bool symbolicLinksAvailable() {
    return false;
}

std::optional<std::string> unqueryableFileName() {
    return std::nullopt;
}

StartFailureCodes startFailureCodes() {
    return {ERROR_PATH_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY};
}

}  // namespace tl::installer::testing
