#include "vocabulary/console_output.h"

#include <iostream>
#include <mutex>

namespace tl::installer {
namespace {

std::mutex& consoleLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void logLine(std::string_view text) {
    std::lock_guard<std::mutex> hold(consoleLock());
    std::cout << kConsolePrefix << text << '\n';
    std::cout.flush();
}

}  // namespace tl::installer
