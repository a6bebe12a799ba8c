#pragma once

#include <string_view>

#include "platform/native_text.h"

namespace tl::installer::testing {

// UTF-8 test text as the platform's own text (UTF-16 on Windows).
inline NativeString native(std::string_view utf8) {
    return utf8ToNative(utf8).value();
}

}  // namespace tl::installer::testing
