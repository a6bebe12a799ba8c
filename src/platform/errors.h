#pragma once

#include <string>
#include <system_error>

namespace tl::installer {

// The one place that turns the platform's error codes into exceptions.
std::system_error errnoError(int errorNumber, const std::string& context);
[[noreturn]] void throwErrno(const std::string& context);  // with the current errno

// libcurl's result codes, described by curl_easy_strerror.
const std::error_category& curlCategory();
std::system_error curlError(int curlCode, const std::string& context);

// Windows error codes. A code of WinHTTP (12000 to 12999) is described by the WinHTTP
// module's own text and carried in windowsCategory(); every other code in the system
// category, described by the system's text. windowsCategory() describes either kind.
const std::error_category& windowsCategory();
std::system_error windowsError(unsigned long code, const std::string& context);
[[noreturn]] void throwLastWindowsError(const std::string& context);  // with GetLastError()

// The first queued OpenSSL error number (0 when none), clearing the queue.
unsigned long takeOpensslError();

}  // namespace tl::installer
