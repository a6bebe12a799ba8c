#include "vocabulary/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tl::installer {
namespace {

TEST(TextConversion, RoundTripsNonAsciiTextAndEmbeddedNul) {
    const std::string text("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\xae\0end", 16);
    EXPECT_EQ(toNarrow(toWide(text)), text);
    EXPECT_EQ(toWide(text).size(), text.size());
    EXPECT_EQ(toNarrow(NativeString()), "");
    EXPECT_EQ(toWide(""), NativeString());
}

TEST(TextConversion, InvalidPlatformTextFails) {
    // A lone surrogate half, an overlong slash, a stray continuation byte and a cut sequence.
    for (const std::string invalid : {"\xed\xa0\x80", "\xc0\xaf", "\x80", "ok\xe2\x82"}) {
        EXPECT_THROW(
            {
                try {
                    toNarrow(invalid);
                } catch (const std::runtime_error& failure) {
                    EXPECT_STREQ(failure.what(), "Invalid Windows text.");
                    throw;
                }
            },
            std::runtime_error);
    }
}

TEST(TextConversion, InvalidUtf8BecomesAFixedText) {
    EXPECT_EQ(toWide("\xff"), "Invalid UTF-8 text");
    EXPECT_EQ(toWide("abc\xed\xa0\x80"), "Invalid UTF-8 text");
}

}  // namespace
}  // namespace tl::installer
