#include "platform/ordinal_text.h"

namespace tl::installer {
namespace {

// Simple upper-casing of ASCII letters; the names compared are ASCII.
constexpr NativeChar upper(NativeChar c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<NativeChar>(c - 'a' + 'A') : c;
}

}  // namespace

bool equalsIgnoringCase(NativeStringView a, NativeStringView b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

}  // namespace tl::installer
