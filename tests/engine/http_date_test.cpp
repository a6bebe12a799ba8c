/*
 * Parses HTTP date texts with parseHttpDate and prints the result as RFC 3339, so one string
 * comparison covers every field; a refused text reads as "none".
 */
#include "engine/http_date.h"

#include <gtest/gtest.h>

#include "release/release_time.h"

namespace tl::installer {
namespace {

TEST(HttpDate, ReadsThePreferredFormOnly) {
    const auto read = [](const char* text) -> std::string {
        const auto time = parseHttpDate(text);
        return time ? formatRfc3339Utc(*time) : "none";
    };
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37 GMT"), "1994-11-06T08:49:37Z");
    // 29 February 2024 was a Thursday: the weekday has to be well formed but is not checked
    // against the date.
    EXPECT_EQ(read("Mon, 29 Feb 2024 23:59:59 GMT"), "2024-02-29T23:59:59Z");
    EXPECT_EQ(read("Mon, 30 Feb 2024 00:00:00 GMT"), "none");
    EXPECT_EQ(read("Sunday, 06-Nov-94 08:49:37 GMT"), "none");
    EXPECT_EQ(read("Sun Nov  6 08:49:37 1994"), "none");
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37 UTC"), "none");
    EXPECT_EQ(read("Sun, 06 Xyz 1994 08:49:37 GMT"), "none");
    EXPECT_EQ(read("Sun, 06 Nov 1994 24:00:00 GMT"), "none");
    EXPECT_EQ(read(""), "none");
}

}  // namespace
}  // namespace tl::installer
