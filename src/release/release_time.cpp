/*
 * Converts between RFC 3339 text and UTC seconds without using a locale or time zone database.
 * Parsing moves one cursor through the text from left to right, then checks the ranges, and
 * applies the zone offset last. The helpers move the cursor only when they succeed, so a failed
 * try can be followed by another at the same place.
 */
#include "release/release_time.h"

#include <cstdio>

namespace tl::installer {
namespace {

// Reads exactly `count` digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
    // The subtraction cannot wrap, because the cursor never passes the end of the text.
    if (text.size() - at < count)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

bool skip(std::string_view text, std::size_t& at, char expected) {
    if (at >= text.size() || text[at] != expected)
        return false;
    ++at;
    return true;
}

bool skipEither(std::string_view text, std::size_t& at, char upper, char lower) {
    return skip(text, at, upper) || skip(text, at, lower);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseRfc3339Time(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !skip(text, at, '-'))
        return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || !skip(text, at, '-'))
        return std::nullopt;
    const auto day = digits(text, at, 2);
    if (!day || !skipEither(text, at, 'T', 't'))
        return std::nullopt;
    const auto hour = digits(text, at, 2);
    if (!hour || !skip(text, at, ':'))
        return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || !skip(text, at, ':'))
        return std::nullopt;
    const auto second = digits(text, at, 2);
    if (!second)
        return std::nullopt;
    // The fraction may have any number of digits but needs at least one. Its value is not kept, so
    // 59.999 reads as 59.
    if (skip(text, at, '.')) {
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first)
            return std::nullopt;
    }

    // Stays 0 for 'Z'; otherwise a sign and hh:mm are required, so a time without a zone is
    // refused.
    int offsetMinutes = 0;
    if (!skipEither(text, at, 'Z', 'z')) {
        int sign = 0;
        if (skip(text, at, '+'))
            sign = 1;
        else if (skip(text, at, '-'))
            sign = -1;
        else
            return std::nullopt;
        const auto offsetHour = digits(text, at, 2);
        if (!offsetHour || !skip(text, at, ':'))
            return std::nullopt;
        const auto offsetMinute = digits(text, at, 2);
        if (!offsetMinute || *offsetHour > 23 || *offsetMinute > 59)
            return std::nullopt;
        // The sign covers hours and minutes alike: "-05:30" gives -330.
        offsetMinutes = sign * (*offsetHour * 60 + *offsetMinute);
    }
    // Text left over after the zone makes the whole time invalid.
    if (at != text.size())
        return std::nullopt;

    // Building the date checks nothing; ok() below refuses days the calendar lacks, such as
    // 2027-02-29.
    const year_month_day date{std::chrono::year{*year},
                              std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (60) is allowed by the format; it counts as the first second after.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted. This may change the
    // day: 00:30 at +02:00 is 22:30 UTC the day before.
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) -
           minutes(offsetMinutes);
}

std::string formatRfc3339Utc(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor rounds towards the earlier day even before 1970, which keeps the time of day from
    // going negative: one second before the epoch is 23:59:59 on 1969-12-31.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    // A four-digit year needs 20 characters and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace tl::installer
