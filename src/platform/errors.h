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

// The first queued OpenSSL error number (0 when none), clearing the queue.
unsigned long takeOpensslError();

}  // namespace tl::installer
