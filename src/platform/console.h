#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// Shows `title` as the console window's title (the terminal's, when standard output is one).
void setConsoleTitle(std::string_view title);

// Whether standard output is a terminal (a console on Windows), where a line may be
// rewritten in place.
bool standardOutputIsTerminal();

// From now on the interrupt key no longer ends this process; started children inherit that.
void ignoreConsoleInterrupt();

// The process environment, inherited by started programs. Setting failures are ignored, as
// nothing depends on them.
std::optional<std::string> environmentVariable(const std::string& name);
void setEnvironmentVariable(const std::string& name, const std::string& value);
void removeEnvironmentVariable(const std::string& name);

}  // namespace tl::installer
