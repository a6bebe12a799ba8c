#pragma once

#include <string>
#include <string_view>

#include "platform/native_text.h"

namespace tl::installer {

// Platform text to UTF-8; throws "Invalid Windows text." for text that is not valid.
std::string toNarrow(NativeStringView wide);

// UTF-8 to platform text; invalid input yields the text "Invalid UTF-8 text".
NativeString toWide(std::string_view narrow);

// A-Z become a-z and nothing else changes, whatever the locale: release names fold ASCII
// letters only. For UTF-8 and for platform text alike.
template <typename Text>
Text asciiLowerCase(Text text) {
    for (auto& unit : text) {
        if (unit >= 'A' && unit <= 'Z')
            unit = static_cast<typename Text::value_type>(unit - 'A' + 'a');
    }
    return text;
}

}  // namespace tl::installer
