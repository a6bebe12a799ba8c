#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// An RFC 3339 date-time ("2027-01-20T08:30:00Z", "2027-01-20t10:30:00.25+02:00"), as the
// UTC second it names; nothing when the text is not one. A fraction of a second is dropped.
std::optional<std::chrono::sys_seconds> parseRfc3339Time(std::string_view text);

// The UTC form "YYYY-MM-DDTHH:MM:SSZ" of a time between the years 0 and 9999.
std::string formatRfc3339Utc(std::chrono::sys_seconds time);

}  // namespace tl::installer
