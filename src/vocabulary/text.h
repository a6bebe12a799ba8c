#pragma once

#include <string>
#include <string_view>

#include "platform/native_text.h"

namespace tl::installer {

// Platform text to UTF-8; throws "Invalid Windows text." for text that is not valid.
std::string toNarrow(NativeStringView wide);

// UTF-8 to platform text; invalid input yields the text "Invalid UTF-8 text".
NativeString toWide(std::string_view narrow);

}  // namespace tl::installer
