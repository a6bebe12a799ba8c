#include "vocabulary/console_output.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/console.h"

namespace tl::installer {
namespace {

std::mutex& consoleLock() {
    static std::mutex lock;
    return lock;
}

// Characters of the progress line now on the screen; 0 when there is none.
std::size_t shownProgress = 0;

// Plain spaces, not terminal escapes: a Windows console without escape processing shows
// these alike.
void wipeProgress() {
    if (shownProgress == 0)
        return;
    std::cout << '\r' << std::string(shownProgress, ' ') << '\r';
    shownProgress = 0;
}

}  // namespace

void logLine(std::string_view text) {
    std::lock_guard<std::mutex> hold(consoleLock());
    wipeProgress();
    std::cout << kConsolePrefix << text << '\n';
    std::cout.flush();
}

void showProgress(std::string_view text) {
    static const bool terminal = standardOutputIsTerminal();
    if (!terminal)
        return;
    std::lock_guard<std::mutex> hold(consoleLock());
    const std::size_t width = kConsolePrefix.size() + text.size();
    std::cout << '\r' << kConsolePrefix << text;
    if (width < shownProgress)
        std::cout << std::string(shownProgress - width, ' ');
    std::cout.flush();
    shownProgress = std::max(width, shownProgress);
}

}  // namespace tl::installer
