#pragma once

#include <string>
#include <system_error>

namespace tl::installer {

// A Windows error code as a system error with `context`: codes of WinHTTP (12000 to 12999)
// are described by the WinHTTP module's own texts and carried in winhttpCategory(), every
// other code in the system category, described by the system's texts.
std::system_error windowsError(unsigned long code, const std::string& context);
[[noreturn]] void throwLastWindowsError(const std::string& context);  // with GetLastError()

// The category of WinHTTP's codes.
const std::error_category& winhttpCategory();

}  // namespace tl::installer
