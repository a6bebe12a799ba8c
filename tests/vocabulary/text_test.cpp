/*
 * Checks the conversions between UTF-8 and the platform's native text, and the lower-casing of
 * ASCII letters in both kinds of string. Valid text must survive the round trip, invalid native
 * text must throw, and invalid UTF-8 must become one fixed text instead.
 */
#include "vocabulary/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/platform_samples.h"

namespace tl::installer {
namespace {

TEST(TextConversion, RoundTripsNonAsciiTextAndEmbeddedNul) {
    // The literal is split because the escape \x9f would otherwise take the following e as another
    // hex digit. The length is 6 + 2 + 4 + 1 + 3 = 16 bytes; without it the string would end at
    // the NUL.
    const std::string text(
        "Gr\xc3\xbc\xc3\x9f"
        "e \xf0\x9f\x8e\xae\0end",
        16);
    EXPECT_EQ(toNarrow(toWide(text)), text);
    EXPECT_NE(toWide(text).find(NativeChar(0)), NativeString::npos);
    EXPECT_EQ(toNarrow(NativeString()), "");
    EXPECT_EQ(toWide(""), NativeString());
}

TEST(TextConversion, InvalidPlatformTextFails) {
    for (const auto& invalid : testing::invalidNativeTexts()) {
        EXPECT_THROW(
            {
                try {
                    toNarrow(invalid);
                } catch (const std::runtime_error& failure) {
                    EXPECT_STREQ(failure.what(), "Invalid Windows text.");
                    // Thrown on so that EXPECT_THROW still sees the exception once its text is
                    // checked.
                    throw;
                }
            },
            std::runtime_error);
    }
}

TEST(TextConversion, InvalidUtf8BecomesAFixedText) {
    const NativeString fixedText = std::filesystem::path("Invalid UTF-8 text").native();
    EXPECT_EQ(toWide("\xff"), fixedText);
    // The last three bytes encode a surrogate, which UTF-8 forbids; the valid "abc" before them is
    // not kept either.
    EXPECT_EQ(toWide("abc\xed\xa0\x80"), fixedText);
}

TEST(TextConversion, LowerCasingFoldsAsciiLettersOnly) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"TellurServer.EXE", "tellurserver.exe"},
        {"already lower 0-9 _-.@()+,[]!'/", "already lower 0-9 _-.@()+,[]!'/"},
        {"@[`{", "@[`{"},                                    // the neighbours of A-Z and a-z
        {"\xc3\x84RGER \xc4\xb0", "\xc3\x84rger \xc4\xb0"},  // non-ASCII letters stay as they are
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(asciiLowerCase(testCase.text), testCase.lower) << testCase.text;
        EXPECT_EQ(asciiLowerCase(toWide(testCase.text)), toWide(testCase.lower)) << testCase.text;
    }
}

}  // namespace
}  // namespace tl::installer
