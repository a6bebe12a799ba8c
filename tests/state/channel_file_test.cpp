/*
 * Checks how a root's channel is read from channel.json, with dev-access.json as the fallback, and
 * when writing touches the stored file. Reading turns accepted spellings into "live" or "dev" and
 * gives an empty string when neither source yields a channel. Writing compares against what is
 * stored, not against that fallback.
 */
#include "state/channel_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class ChannelFile : public testing::TempDirTest {};

TEST_F(ChannelFile, ReadsTheStoredWordAndFallsBackToDevAccess) {
    struct Case {
        const char* stored;  // nullptr: no channel.json
        bool devAccess;
        const char* expected;
    };
    // A usable stored word wins over dev access, as in the fourth row. The string "2" means dev,
    // but the number 2 counts as no channel, just like an unknown word or text after the document.
    const Case cases[] = {
        {R"({"channel":"LIVE"})", false, "live"},
        {R"({"channel":"2"})", false, "dev"},
        {R"({"channel":"dev"})", false, "dev"},
        {R"({"channel":"live"})", true, "live"},
        {R"({"channel":2})", false, ""},
        {R"({"channel":2})", true, "dev"},
        {R"({"channel":"beta"})", true, "dev"},
        {"not json", false, ""},
        {"[\"live\"]", true, "dev"},
        {R"({"channel":"live"} x)", false, ""},
        {nullptr, true, "dev"},
        {nullptr, false, ""},
    };
    for (const auto& c : cases) {
        // Both files go before each row, since a leftover from the row before would decide the
        // result.
        std::filesystem::remove(dir() / "channel.json");
        std::filesystem::remove(dir() / "dev-access.json");
        if (c.stored)
            writeFile(dir() / "channel.json", c.stored);
        if (c.devAccess)
            writeFile(dir() / "dev-access.json", "");
        EXPECT_EQ(readChannel(dir()), c.expected)
            << (c.stored ? c.stored : "(none)") << " " << c.devAccess;
    }
}

TEST_F(ChannelFile, AMissingRootHasNoChannel) {
    EXPECT_EQ(readChannel(dir() / "absent"), "");
}

TEST_F(ChannelFile, WritingAnEquivalentChannelLeavesTheFileAlone) {
    // Three spellings of live; comparing the bytes shows that neither the alias nor the spacing is
    // normalised.
    for (const char* stored :
         {R"({"channel":"live"})", R"({"channel":"1"})", R"({"channel": "LIVE" })"}) {
        writeFile(dir() / "channel.json", stored);
        writeChannel(dir(), "live");
        EXPECT_EQ(readFile(dir() / "channel.json"), stored);
    }
}

TEST_F(ChannelFile, WritesTheCanonicalNameWhenItDiffers) {
    writeFile(dir() / "channel.json", R"({"channel":"1"})");
    writeChannel(dir(), "dev");
    EXPECT_EQ(readFile(dir() / "channel.json"), R"({"channel":"dev"})");
}

TEST_F(ChannelFile, AChannelOnlyDerivedFromDevAccessIsWritten) {
    // readChannel would already answer "dev" here, yet the write must still create channel.json.
    writeFile(dir() / "dev-access.json", "{}");
    writeChannel(dir(), "dev");
    EXPECT_EQ(readFile(dir() / "channel.json"), R"({"channel":"dev"})");
    EXPECT_EQ(readFile(dir() / "dev-access.json"), "{}");
}

}  // namespace
}  // namespace tl::installer
