/*
 * Checks how a signed channel index is read into a map from channel to version, and which message
 * each bad document gets. The tests sign small JSON bodies with the test key and pass them to
 * parseChannelIndex(), so a fault in the body is reached only after the signature has been
 * accepted. A last test spoils the envelope instead, where the body is good and the failure must
 * come earlier.
 */
#include "release/channel_index.h"

#include <string>

#include <gtest/gtest.h>

#include "support/failure_of.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

// Covers no channel, one and both, plus the fixture file. An empty object is a valid index.
TEST(ParseChannelIndex, ReadsThePublishedVersions) {
    const struct {
        std::string body;
        ChannelIndex expected;
    } cases[] = {
        {"{}", {}},
        {R"({"live":"0.1.4"})", {{"live", "0.1.4"}}},
        {R"({"live":"0.1.4","dev":"0.2.0-rc.1"})", {{"dev", "0.2.0-rc.1"}, {"live", "0.1.4"}}},
        {readFile(std::string(TELLUR_TEST_FIXTURES) + "/release/channels.json"),
         {{"dev", "0.2.0"}, {"live", "0.1.4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ChannelIndex index = parseChannelIndex(signWithTestKey(c.body), kTestPublicKey);
        EXPECT_EQ(index, c.expected);
    }
    // A channel that is not published is left out of the map, not entered with an empty version.
    EXPECT_FALSE(
        parseChannelIndex(signWithTestKey(R"({"live":"0.1.4"})"), kTestPublicKey).contains("dev"));
}

// Versions have to pass as a single path component, hence the path messages for "0.1/4", "aux" and
// an empty string. With two faults the smaller key decides, whatever the order in the text: in the
// "zeta" case "live" is judged first and gives the path message.
TEST(ParseChannelIndex, RefusesBadDocumentsWithTheirMessages) {
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {R"({"Live":"0.1.4"})", "Unknown release channel"},
        {R"({"beta":"1"})", "Unknown release channel"},
        {R"({"live":"0.1/4"})", "Invalid manifest path"},
        {R"({"live":""})", "Invalid manifest path component"},
        {R"({"live":"aux"})", "Reserved manifest path component"},
        {R"({"dev":"../x"})", "Invalid manifest path"},
        {R"({"live":4})", kTypeError},
        {R"({"live":null})", kTypeError},
        {R"(["live"])", "Invalid channels document"},
        {R"("live")", "Invalid channels document"},
        {"null", "Invalid channels document"},
        // Members are judged in key order: "beta" < "dev" < "live" < "zeta".
        {R"({"beta":"1","dev":"a/b"})", "Unknown release channel"},
        {R"({"dev":"a/b","beta":"1"})", "Unknown release channel"},
        {R"({"live":"aux","dev":""})", "Invalid manifest path component"},
        {R"({"zeta":"1","live":"a/b"})", "Invalid manifest path"},
        {R"({"live":"0.1.4"} {})", kParseError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(failureOf([&] { parseChannelIndex(signWithTestKey(c.body), kTestPublicKey); }),
                  c.expected);
    }
}

TEST(ParseChannelIndex, EnvelopeFaultsComeBeforeTheBody) {
    const std::string good = signWithTestKey(R"({"live":"0.1.4"})");
    // The first 129 characters are the signature part alone, with no body after it.
    EXPECT_EQ(failureOf([&] { parseChannelIndex(good.substr(0, 129), kTestPublicKey); }),
              "Missing manifest signature");
    // A trailing space would mean nothing to a JSON parser, but the signature covers the exact
    // bytes.
    EXPECT_EQ(failureOf([&] { parseChannelIndex(good + " ", kTestPublicKey); }),
              "Manifest signature rejected");
    // A signed index is only good under the key that signed it.
    EXPECT_EQ(failureOf([&] { parseChannelIndex(good, std::string(64, '0')); }),
              "Manifest signature rejected");
}

}  // namespace
}  // namespace tl::installer::testing
