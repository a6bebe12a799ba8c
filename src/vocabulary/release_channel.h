#pragma once

#include <optional>
#include <string>

#include "platform/native_text.h"

namespace tl::installer {

// "live"/"1" and "dev"/"2" in any letter case; nothing for any other word.
std::optional<std::string> channelFromWord(NativeStringView word);

}  // namespace tl::installer
