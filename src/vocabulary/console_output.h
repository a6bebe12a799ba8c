#pragma once

#include <string_view>

namespace tl::installer {

inline constexpr std::string_view kConsolePrefix = "[Tellur Server] ";

// Prints one whole line with the prefix, flushed; safe from any thread. A progress line on
// the screen is wiped first.
void logLine(std::string_view text);

// On a terminal, shows `text` with the prefix in place of the previous progress line,
// without ending the line; elsewhere does nothing, so that a log holds whole lines only.
void showProgress(std::string_view text);

}  // namespace tl::installer
