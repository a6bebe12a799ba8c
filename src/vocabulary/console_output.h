#pragma once

#include <string_view>

namespace tl::installer {

inline constexpr std::string_view kConsolePrefix = "[Tellur Server] ";

// Prints one whole line with the prefix, flushed; safe from any thread.
void logLine(std::string_view text);

}  // namespace tl::installer
