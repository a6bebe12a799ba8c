/*
 * Reads a date by position: the length and separators are checked first, then names and numbers
 * are taken from their fixed places, checked for range and added up to a UTC second. Names match
 * only in the exact case listed.
 */
#include "engine/http_date.h"

#include <array>

namespace tl::installer {
namespace {

// The digits at [at, at + count) as a number; nothing unless all of them are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Nothing here checks bounds: the range must lie within the text, which the caller's length
    // check ensures.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
    constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday only has to be a known name; whether it fits the date is not checked.
    bool knownDay = false;
    for (const auto day : kDays)
        knownDay = knownDay || text.substr(0, 3) == day;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (text.substr(8, 3) == kMonths[i])
            month = i + 1;
    }
    const auto day = digits(text, 5, 2);
    const auto year = digits(text, 12, 4);
    const auto hour = digits(text, 17, 2);
    const auto minute = digits(text, 20, 2);
    const auto second = digits(text, 23, 2);
    // Second 60 admits a leap second; the sum below carries it, so 23:59:60 becomes 00:00:00 of
    // the next day.
    if (!knownDay || month == 0 || !day || !year || !hour || !minute || !second || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // The day is checked only here, against its month: 00 and 30 Feb fail, 29 Feb passes only in a
    // leap year.
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

}  // namespace tl::installer
