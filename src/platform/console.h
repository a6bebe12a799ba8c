#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// Shows `title` as the terminal's title when standard output is a terminal.
void setConsoleTitle(std::string_view title);

// From now on the interrupt key no longer ends this process; started children inherit that.
void ignoreConsoleInterrupt();

// The process environment. Setting failures are ignored, as nothing depends on them.
std::optional<std::string> environmentVariable(const std::string& name);
void setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace tl::installer
