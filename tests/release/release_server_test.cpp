/*
 * Pins the addresses that the release server functions build, relative to a base URL, and the two
 * properties of the default base that downloading and joining rest on.
 */
#include "release/release_server.h"

#include <string>

#include <gtest/gtest.h>

namespace tl::installer::testing {
namespace {

TEST(ReleaseServer, AddressesAreRelativeToTheBaseUrl) {
    // The digest goes into a blob's address unchanged; the compressed form differs by its ".zst"
    // suffix.
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const struct {
        std::string address;
        std::string expected;
    } cases[] = {
        {std::string(kChannelIndexAddress), "channels.json"},
        {channelManifestAddress("live"), "live/server.json"},
        {channelManifestAddress("dev"), "dev/server.json"},
        {blobAddress(digest), "blobs/" + digest},
        {compressedBlobAddress(digest), "blobs/" + digest + ".zst"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.address, c.expected);
        EXPECT_NE(c.address.front(), '/');  // joined onto a base that ends in '/'
    }
}

TEST(ReleaseServer, DefaultBaseUrlIsOneTheLauncherDownloadsFromAndEndsInSlash) {
    // Plain http passes only with this loopback prefix; otherwise https is required.
    EXPECT_TRUE(defaultServerUrl.starts_with("https://") ||
                defaultServerUrl.starts_with("http://127.0.0.1"))
        << defaultServerUrl;
    EXPECT_TRUE(defaultServerUrl.ends_with("/"));
}

}  // namespace
}  // namespace tl::installer::testing
