#pragma once

#include <string>
#include <system_error>

namespace tl::installer {

// A Windows error code as a system error with `context`: codes of WinHTTP are described by
// the WinHTTP module's own texts, every other code by the system's, in the system category.
std::system_error windowsError(unsigned long code, const std::string& context);
[[noreturn]] void throwLastWindowsError(const std::string& context);  // with GetLastError()

// The category of WinHTTP's codes (12000 to 12999).
const std::error_category& winhttpCategory();

}  // namespace tl::installer
