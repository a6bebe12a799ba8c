#include "platform/ordinal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/platform_samples.h"

namespace tl::installer::testing {
namespace {

NativeString native(const std::string& utf8) {
    return utf8ToNative(utf8).value();
}

TEST(EqualsIgnoringCase, WholeStringsAfterUpperCasing) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"VALORANT", "valorant", true},
        {"Riot Games", "rIOT gAMES", true},
        {"", "", true},
        {"VALORANT", "VALORANT2", false},  // whole strings, not prefixes
        {"Riot Games", "Riot  Games", false},
        {"Riot Games", "Riot_Games", false},
        {"[", "{", false},  // neighbours of the letters are not letters
        {"@", "`", false},
        {"\xc3\xa9", "\xc3\x89", foldsCaseBeyondAscii()},  // é and É
        {"r\xc3\xb6\xc3\xb6t", "R\xc3\xb6\xc3\xb6T", true},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(equalsIgnoringCase(native(c.a), native(c.b)), c.equal);
        EXPECT_EQ(equalsIgnoringCase(native(c.b), native(c.a)), c.equal);
    }
}

}  // namespace
}  // namespace tl::installer::testing
