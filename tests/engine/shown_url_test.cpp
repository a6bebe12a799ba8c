#include "engine/shown_url.h"

#include <string>

#include <gtest/gtest.h>

namespace tl::installer::testing {
namespace {

TEST(ShownUrl, DropsUserInfoAndFragmentAndKeepsTheRest) {
    const struct {
        std::string url, shown;
    } cases[] = {
        {"https://releases.example.com/live/server.json",
         "https://releases.example.com/live/server.json"},
        {"https://user:secret@releases.example.com/blobs/ab",
         "https://releases.example.com/blobs/ab"},
        {"https://token@releases.example.com:8443/x?y=1",
         "https://releases.example.com:8443/x?y=1"},
        // Only the authority's last '@' ends the user info; one in the path is the path's.
        {"https://a@b:c@host/p", "https://host/p"},
        {"https://host/p@q", "https://host/p@q"},
        {"https://host?mail=a@b", "https://host?mail=a@b"},
        {"http://127.0.0.1:8080/channels.json#part", "http://127.0.0.1:8080/channels.json"},
        {"https://user@host", "https://host"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace tl::installer::testing
