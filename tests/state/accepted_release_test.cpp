/*
 * Records the highest accepted release counter of each channel in one JSON file and checks the
 * file's exact text after every change. Most tests run a table of steps on the same file, so each
 * step builds on the one before and their order matters. The counter can be read alone or together
 * with the digest of the manifest it was accepted with, and both readings have to agree. A file
 * that cannot be understood is an error, not an empty record.
 */
#include "state/accepted_release.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/current_version.h"
#include "support/failure_of.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

class AcceptedRelease : public TempDirTest {
  protected:
    std::filesystem::path file() const { return dir() / "released.json"; }
};

// A missing file and a file without the channel both read as no value, and reading does not create
// the file.
TEST_F(AcceptedRelease, NothingIsRecordedUntilTheFirstAcceptance) {
    EXPECT_EQ(readAcceptedRelease(dir(), "live"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));
    recordAcceptedRelease(dir(), "live", 4);
    EXPECT_EQ(readFile(file()), R"({"live":4})");
    EXPECT_EQ(readAcceptedRelease(dir(), "live"), 4u);
    EXPECT_EQ(readAcceptedRelease(dir(), "dev"), std::nullopt);
}

// Recording 2 after 3 leaves 3 in place without an error. The keys come out sorted, so dev stands
// before live whatever the order of the calls. The last value is the largest 64-bit unsigned
// number, which would lose digits if it passed through a floating-point type.
TEST_F(AcceptedRelease, EachChannelKeepsItsOwnMarkAndAMarkNeverFalls) {
    const struct {
        std::string channel;
        std::uint64_t released;
        std::string expected;  // the file afterwards
    } steps[] = {
        {"dev", 9, R"({"dev":9})"},
        {"live", 3, R"({"dev":9,"live":3})"},
        {"live", 2, R"({"dev":9,"live":3})"},
        {"dev", 9, R"({"dev":9,"live":3})"},
        {"dev", 10, R"({"dev":10,"live":3})"},
        {"live", 18446744073709551615u, R"({"dev":10,"live":18446744073709551615})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.channel + " " + std::to_string(step.released));
        recordAcceptedRelease(dir(), step.channel, step.released);
        EXPECT_EQ(readFile(file()), step.expected);
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "released.json.tmp"));
}

TEST_F(AcceptedRelease, TheManifestDigestIsKeptWithItsCounterOnly) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    // The digest is part of the key and the counter is its value, as in "live.sha256.<digest>":7,
    // so each value in the file remains a whole number.
    const auto key = [](const std::string& channel, const std::string& digest) {
        return "\"" + channel + ".sha256." + digest + "\"";
    };
    // The steps are only stored here and run one by one in the loop. A digest counts while the
    // number beside it equals the channel's counter. At counter 7 the first digest, a, stays
    // although b is offered later. In the last step live stands at 1766322001 but the digest key
    // still says 1766322000, so no digest is reported.
    const struct {
        std::string name;
        std::function<void()> step;
        std::string expected;  // the file afterwards
        std::optional<std::string> liveDigest;
    } steps[] = {
        {"a root from before digests", [&] { writeFile(file(), R"({"dev":3,"live":7})"); },
         R"({"dev":3,"live":7})", std::nullopt},
        {"the same counter gains its digest", [&] { recordAcceptedRelease(dir(), "live", 7, a); },
         R"({"dev":3,"live":7,)" + key("live", a) + ":7}", a},
        {"and keeps it", [&] { recordAcceptedRelease(dir(), "live", 7, b); },
         R"({"dev":3,"live":7,)" + key("live", a) + ":7}", a},
        {"a lower counter changes nothing", [&] { recordAcceptedRelease(dir(), "live", 6, b); },
         R"({"dev":3,"live":7,)" + key("live", a) + ":7}", a},
        {"the other channel has its own", [&] { recordAcceptedRelease(dir(), "dev", 3, c); },
         R"({"dev":3,)" + key("dev", c) + R"(:3,"live":7,)" + key("live", a) + ":7}", a},
        {"a higher counter replaces the digest",
         [&] { recordAcceptedRelease(dir(), "live", 1766322000, b); },
         R"({"dev":3,)" + key("dev", c) + R"(:3,"live":1766322000,)" + key("live", b) +
             ":1766322000}",
         b},
        // A launcher from before digests raises the counter and keeps the old key, which then
        // names no longer the channel's counter.
        {"a counter raised without a digest",
         [&] { recordAcceptedRelease(dir(), "live", 1766322001); },
         R"({"dev":3,)" + key("dev", c) + R"(:3,"live":1766322001,)" + key("live", b) +
             ":1766322000}",
         std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.step();
        EXPECT_EQ(readFile(file()), s.expected);
        const auto live = readAcceptedManifest(dir(), "live");
        // Stops the test here, because the lines below read through the optional.
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(live->manifestSha256, s.liveDigest);
        EXPECT_EQ(readAcceptedRelease(dir(), "live"), live->released);
    }
    // The digest of dev has to survive the later changes to live.
    EXPECT_EQ(readAcceptedManifest(dir(), "dev")->manifestSha256, c);
}

TEST_F(AcceptedRelease, SwitchingTheActiveVersionLeavesTheMarksAlone) {
    recordAcceptedRelease(dir(), "live", 4);
    std::filesystem::create_directories(dir() / "versions" / "1.0");
    writeCurrentVersion(dir(), "2.0");
    EXPECT_EQ(readFile(file()), R"({"live":4})");
}

// Reading and recording must both fail and leave the file untouched. If damage counted as no
// record, the next acceptance would start afresh and a lower counter could pass. The first case
// asks for live while only dev is wrong, so the whole file is checked, not just the requested
// channel. An empty file is a parse error, unlike a missing one.
TEST_F(AcceptedRelease, ADamagedFileFailsRatherThanForgetting) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {R"({"live":4,"dev":"5"})", "Invalid released.json"},
        {R"({"live":-4})", "Invalid released.json"},
        {R"({"live":4.5})", "Invalid released.json"},
        {R"([4])", "Invalid released.json"},
        {R"({"live":4)", kParseError},
        {"", kParseError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(file(), c.content);
        // The file's own failures name it; the JSON library's keep its text.
        const std::string expected =
            c.expected == kParseError ? c.expected : c.expected + ": " + file().string();
        EXPECT_EQ(failureOf([&] { readAcceptedRelease(dir(), "live"); }), expected);
        EXPECT_EQ(failureOf([&] { recordAcceptedRelease(dir(), "live", 9); }), expected);
        EXPECT_EQ(readFile(file()), c.content);
    }
}

}  // namespace
}  // namespace tl::installer::testing
