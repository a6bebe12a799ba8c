#include "state/accepted_release.h"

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

TEST_F(AcceptedRelease, NothingIsRecordedUntilTheFirstAcceptance) {
    EXPECT_EQ(readAcceptedRelease(dir(), "live"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));
    recordAcceptedRelease(dir(), "live", 4);
    EXPECT_EQ(readFile(file()), R"({"live":4})");
    EXPECT_EQ(readAcceptedRelease(dir(), "live"), 4u);
    EXPECT_EQ(readAcceptedRelease(dir(), "dev"), std::nullopt);
}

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

TEST_F(AcceptedRelease, SwitchingTheActiveVersionLeavesTheMarksAlone) {
    recordAcceptedRelease(dir(), "live", 4);
    std::filesystem::create_directories(dir() / "versions" / "1.0");
    writeCurrentVersion(dir(), "2.0");
    EXPECT_EQ(readFile(file()), R"({"live":4})");
}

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
        EXPECT_EQ(failureOf([&] { readAcceptedRelease(dir(), "live"); }), c.expected);
        EXPECT_EQ(failureOf([&] { recordAcceptedRelease(dir(), "live", 9); }), c.expected);
        EXPECT_EQ(readFile(file()), c.content);
    }
}

}  // namespace
}  // namespace tl::installer::testing
