#include "platform/ordinal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tl::installer::testing {
namespace {

TEST(EqualsIgnoringCase, WholeStringsAfterAsciiUpperCasing) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"VALORANT", "valorant", true},
        {"Riot Games", "rIOT gAMES", true},
        {"", "", true},
        {"VALORANT", "VALORANT2", false},   // whole strings, not prefixes
        {"Riot Games", "Riot  Games", false},
        {"Riot Games", "Riot_Games", false},
        {"[", "{", false},                  // neighbours of the letters are not letters
        {"@", "`", false},
        {"\xc3\xa9", "\xc3\x89", false},    // é and É: only ASCII letters are folded
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
        EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace tl::installer::testing
