#include "platform/console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace tl::installer {

void setConsoleTitle(std::string_view title) {
    if (::isatty(STDOUT_FILENO) != 1)
        return;
    std::fputs("\x1b]0;", stdout);
    std::fwrite(title.data(), 1, title.size(), stdout);
    std::fputs("\x07", stdout);
    std::fflush(stdout);
}

bool standardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void ignoreConsoleInterrupt() {
    std::signal(SIGINT, SIG_IGN);
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void setEnvironmentVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void removeEnvironmentVariable(const std::string& name) {
    ::unsetenv(name.c_str());
}

}  // namespace tl::installer
