#include "platform/native_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/platform_samples.h"

namespace tl::installer::testing {
namespace {

TEST(NativeText, RoundTripsNonAsciiTextAndEmbeddedNul) {
    const std::string cases[] = {
        "",
        "r\xc3\xb6\xc3\xb6t",  // rööt
        "Gr\xc3\xbc\xc3\x9f"
        "e \xf0\x9f\x8e\xae",  // a pair of surrogates on Windows
        std::string("before\0after", 12),
        "\xe4\xb8\xad\xe6\x96\x87 \xd0\xba\xd0\xb8\xd1\x80",  // CJK and Cyrillic
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const auto native = utf8ToNative(text);
        ASSERT_TRUE(native.has_value());
        EXPECT_EQ(nativeToUtf8(*native), text);
        // Paths take the same text: the standard library agrees with the platform layer.
        const auto pathText = std::filesystem::path(*native).u8string();
        EXPECT_EQ(std::string(pathText.begin(), pathText.end()), text);
    }
}

TEST(NativeText, InvalidTextConvertsToNothing) {
    for (const auto& invalid : invalidNativeTexts()) {
        EXPECT_FALSE(nativeToUtf8(invalid).has_value());
    }
    for (const std::string invalid : {"\xff", "abc\xed\xa0\x80", "\xc0\xaf", "ok\xe2\x82"}) {
        EXPECT_FALSE(utf8ToNative(invalid).has_value()) << invalid;
    }
}

}  // namespace
}  // namespace tl::installer::testing
