/*
 * Pins down how withDetail joins a detail to a fixed message: after a colon, in parentheses when
 * the message ends in a full stop, and not at all when the detail is empty.
 */
#include "vocabulary/message_detail.h"

#include <gtest/gtest.h>

namespace tl::installer::testing {
namespace {

TEST(WithDetail, TheFixedTextComesFirstUnchanged) {
    EXPECT_EQ(withDetail("Download HTTP status 404", "https://h/blobs/ab"),
              "Download HTTP status 404: https://h/blobs/ab");
    EXPECT_EQ(withDetail("Access denied by the Tellur server.", "https://h/channels.json"),
              "Access denied by the Tellur server. (https://h/channels.json)");
    EXPECT_EQ(withDetail("Invalid current.json", ""), "Invalid current.json");
}

}  // namespace
}  // namespace tl::installer::testing
