/*
 * Checks the RFC 3339 reader and writer against fixed instants and against each other. The
 * reader's table pairs a text with a UTC time in whole seconds, or with nullopt when the text must
 * be refused. The writer's table is smaller, and its texts go back through the reader, so a change
 * in either one's form shows up there.
 */
#include "release/release_time.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tl::installer::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

const sys_days kDay{std::chrono::year{2027} / 1 / 20};

// An offset is taken off the written time: 10:30 at +02:00 and 00:15 at -08:15 both come to 08:30
// UTC, and 01:00 on the 21st at +16:30 falls back to 08:30 on the 20th. Second 60 at the end of a
// day becomes midnight of the next, while 61 is refused. 29 February passes in 2000 and 2028 but
// not in 1900 or 2027.
TEST(ParseRfc3339Time, ReadsEveryFormOfTheStandard) {
    const struct {
        std::string text;
        std::optional<sys_seconds> expected;
    } cases[] = {
        {"2027-01-20T08:30:00Z", kDay + 8h + 30min},
        {"2027-01-20t08:30:00z", kDay + 8h + 30min},
        {"2027-01-20T08:30:00.999Z", kDay + 8h + 30min},  // the fraction is dropped
        {"2027-01-20T08:30:00.000000000001Z", kDay + 8h + 30min},
        {"2027-01-20T10:30:00+02:00", kDay + 8h + 30min},
        {"2027-01-20T00:15:00-08:15", kDay + 8h + 30min},
        {"2027-01-20T08:30:00-00:00", kDay + 8h + 30min},
        {"2027-01-21T01:00:00+16:30", kDay + 8h + 30min},
        {"2027-01-20T23:59:60Z", kDay + 24h},  // a leap second
        {"1970-01-01T00:00:00Z", sys_seconds{}},
        {"2028-02-29T00:00:00Z", sys_seconds{sys_days{std::chrono::year{2028} / 2 / 29}}},
        {"2000-02-29T00:00:00Z", sys_seconds{sys_days{std::chrono::year{2000} / 2 / 29}}},
        {"9999-12-31T23:59:59Z", sys_days{std::chrono::year{9999} / 12 / 31} + 23h + 59min + 59s},
        // Not RFC 3339.
        {"", std::nullopt},
        {"2027-01-20", std::nullopt},
        {"2027-01-20T08:30Z", std::nullopt},
        {"2027-01-20T08:30:00", std::nullopt},
        {"2027-01-20 08:30:00Z", std::nullopt},
        {"2027-1-20T08:30:00Z", std::nullopt},
        {"27-01-20T08:30:00Z", std::nullopt},
        {"+2027-01-20T08:30:00Z", std::nullopt},
        {"2027-01-20T08:30:00.Z", std::nullopt},
        {"2027-01-20T08:30:00,5Z", std::nullopt},
        {"2027-01-20T08:30:00+0200", std::nullopt},
        {"2027-01-20T08:30:00+02", std::nullopt},
        {"2027-01-20T08:30:00+24:00", std::nullopt},
        {"2027-01-20T08:30:00+02:60", std::nullopt},
        {"2027-01-20T08:30:00Z ", std::nullopt},
        {" 2027-01-20T08:30:00Z", std::nullopt},
        {"2027-01-20T08:30:00ZZ", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-00-01T00:00:00Z", std::nullopt},
        {"2027-01-00T00:00:00Z", std::nullopt},
        {"2027-04-31T00:00:00Z", std::nullopt},
        {"2027-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2027-01-20T24:00:00Z", std::nullopt},
        {"2027-01-20T08:60:00Z", std::nullopt},
        {"2027-01-20T08:30:61Z", std::nullopt},
        {"2027-01-20T08:30:0xZ", std::nullopt},
        {"2027-01-20T08:30:00\xef\xbc\xba", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Two optionals are equal when both are empty or both hold the same second, so one check
        // covers accepted and refused texts.
        EXPECT_EQ(parseRfc3339Time(c.text), c.expected);
    }
}

TEST(FormatRfc3339Utc, WritesTheUtcFormThatParsesBack) {
    const struct {
        // The 1969 row is a negative count, -82800 seconds. Its date must be found by rounding
        // down, since rounding towards zero would give 1970-01-01.
        sys_seconds time;
        std::string expected;
    } cases[] = {
        {kDay + 8h + 30min, "2027-01-20T08:30:00Z"},
        {sys_seconds{}, "1970-01-01T00:00:00Z"},
        {sys_days{std::chrono::year{2028} / 2 / 29} + 23h + 59min + 59s, "2028-02-29T23:59:59Z"},
        {sys_days{std::chrono::year{9999} / 12 / 31} + 5s, "9999-12-31T00:00:05Z"},
        {sys_days{std::chrono::year{1969} / 12 / 31} + 1h, "1969-12-31T01:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(formatRfc3339Utc(c.time), c.expected);
        // Parses the expected text, not the writer's output, so the reader is still tested when
        // the check above fails.
        EXPECT_EQ(parseRfc3339Time(c.expected), c.time);
    }
}

}  // namespace
}  // namespace tl::installer::testing
