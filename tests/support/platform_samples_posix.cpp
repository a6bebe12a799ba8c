#include "support/platform_samples.h"

#include <cerrno>

namespace tl::installer::testing {

std::vector<NativeString> invalidNativeTexts() {
    // A lone surrogate half, an overlong slash, a stray continuation byte and a cut sequence.
    return {"\xed\xa0\x80", "\xc0\xaf", "\x80", "ok\xe2\x82"};
}

bool foldsCaseBeyondAscii() {
    return false;
}

std::filesystem::perms installedProgramPermissions() {
    return std::filesystem::perms(0755);
}

bool symbolicLinksAvailable() {
    return true;
}

std::optional<std::string> unqueryableFileName() {
    return std::string(300, 'n');
}

StartFailureCodes startFailureCodes() {
    return {ENOENT, EACCES, ENOENT};
}

}  // namespace tl::installer::testing
