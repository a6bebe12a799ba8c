#include "platform/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace tl::installer::testing {
namespace {

TEST(WindowsErrors, SystemCodesKeepTheSystemCategoryAndItsText) {
    const auto failure = windowsError(2, "Rename failed");  // ERROR_FILE_NOT_FOUND
    EXPECT_EQ(failure.code().category(), std::system_category());
    EXPECT_EQ(failure.code().value(), 2);
    EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
    const std::string message = failure.what();
    EXPECT_EQ(message.rfind("Rename failed: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Rename failed: ").size()) << message;
}

TEST(WindowsErrors, WinhttpCodesAreDescribedByTheirOwnModule) {
    for (const unsigned long code : {12002ul, 12007ul, 12029ul}) {
        const auto failure = windowsError(code, "Connect");
        EXPECT_EQ(&failure.code().category(), &windowsCategory());
        EXPECT_EQ(failure.code().value(), static_cast<int>(code));
        const std::string message = failure.what();
        EXPECT_EQ(message.rfind("Connect: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("Connect: ").size()) << message;
    }
}

}  // namespace
}  // namespace tl::installer::testing
