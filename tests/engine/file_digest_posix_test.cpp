#include "engine/file_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/failure_message.h"

namespace tl::installer {
namespace {

using testing::messageOf;

TEST(FileDigestOfAProcFile, BytesThatDifferFromTheFileSizeNeverGiveADigest) {
    // The kernel reports size 0 for this file but reads give its text: the same as a file
    // that grew while it was hashed.
    const std::filesystem::path path = "/proc/self/status";
    EXPECT_EQ(messageOf([&] { fileSha256(path); }),
              "Cannot read file for hashing: " + path.string());
}

}  // namespace
}  // namespace tl::installer
