#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace tl::installer::testing {
namespace {

TEST(PlatformEnvironment, SetsReadsAndRemovesAVariable) {
    const std::string name = "TELLUR_PLATFORM_TEST_VARIABLE";
    removeEnvironmentVariable(name);
    EXPECT_EQ(environmentVariable(name), std::nullopt);
    for (const std::string value : {"plain", "C:\\Users\\r\xc3\xb6\xc3\xb6t\\AppData", "a=b c"}) {
        setEnvironmentVariable(name, value);
        EXPECT_EQ(environmentVariable(name), value);
    }
    removeEnvironmentVariable(name);
    EXPECT_EQ(environmentVariable(name), std::nullopt);
}

}  // namespace
}  // namespace tl::installer::testing
