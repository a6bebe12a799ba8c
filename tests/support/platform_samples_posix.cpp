#include "support/platform_samples.h"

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

}  // namespace tl::installer::testing
