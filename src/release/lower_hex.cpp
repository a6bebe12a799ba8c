/*
 * Tests the length before the characters; uppercase hex digits are refused.
 */
#include "release/lower_hex.h"

namespace tl::installer {

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace tl::installer
