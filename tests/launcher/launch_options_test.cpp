#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "release/release_server.h"
#include "support/native.h"
#include "support/platform_samples.h"
#include "vocabulary/release_channel.h"

namespace tl::installer {
namespace {

using testing::native;

LaunchOptions parseNative(std::vector<NativeString> arguments) {
    arguments.insert(arguments.begin(), native("TellurServer.exe"));
    std::vector<const NativeChar*> argv;
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The arguments as typed (UTF-8), in the platform's own text.
LaunchOptions parse(const std::vector<std::string>& arguments) {
    std::vector<NativeString> converted;
    for (const auto& argument : arguments)
        converted.push_back(native(argument));
    return parseNative(std::move(converted));
}

std::string failureOf(std::vector<std::string> arguments) {
    try {
        parse(std::move(arguments));
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST(ParseCommandLine, NoArgumentsGiveTheDefaults) {
    const auto options = parse({});
    EXPECT_EQ(options.server, native(defaultServerUrl));
    EXPECT_EQ(options.interval, 120);
    EXPECT_FALSE(options.once || options.afterUpdate || options.start || options.noShortcuts ||
                 options.noLaunch || options.noBrowser);
    EXPECT_EQ(options.channel, "");
    EXPECT_EQ(options.forwardedArgs, NativeString());
    EXPECT_FALSE(options.root.empty());
}

TEST(ParseCommandLine, FlagsSetTheirFieldsAndAreNotForwarded) {
    const auto options = parse({"--once", "--after-update", "--start", "--no-shortcuts",
                                "--no-launch", "--no-browser", "--root", "r"});
    EXPECT_TRUE(options.once && options.afterUpdate && options.start && options.noShortcuts &&
                options.noLaunch && options.noBrowser);
    EXPECT_EQ(options.forwardedArgs, native(" --root \"r\""));
}

struct FailureCase {
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments)
        *out << '[' << argument << ']';
}

class ParseCommandLineFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParseCommandLineFailure, FailsWithItsMessage) {
    EXPECT_EQ(failureOf(GetParam().arguments), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseCommandLineFailure,
    ::testing::Values(FailureCase{{"--Root", "x"}, "Unknown argument --Root"},
                      FailureCase{{"positional"}, "Unknown argument positional"},
                      FailureCase{{"--root=x"}, "Unknown argument --root=x"},
                      FailureCase{{"--root"}, "Missing value for --root"},
                      FailureCase{{"--once", "--interval"}, "Missing value for --interval"},
                      FailureCase{{"--channel", "beta"}, "--channel takes live or dev"},
                      FailureCase{{"--channel", " live"}, "--channel takes live or dev"},
                      FailureCase{{"--interval", "abc"}, "invalid stoi argument"},
                      FailureCase{{"--interval", "99999999999"}, "stoi argument out of range"},
                      FailureCase{{"--interval", "2147483648"}, "stoi argument out of range"}));

TEST(ParseCommandLine, AnArgumentThatIsNoValidTextFails) {
    for (const auto& invalid : testing::invalidNativeTexts()) {
        try {
            parseNative({invalid});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "Invalid Windows text.");
        }
    }
}

struct ValueCase {
    std::vector<std::string> arguments;
    std::string channel;
    std::int64_t interval;
    std::string server;
};

void PrintTo(const ValueCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments)
        *out << '[' << argument << ']';
}

class ParseCommandLineValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseCommandLineValue, ReadsTheValue) {
    const auto options = parse(GetParam().arguments);
    EXPECT_EQ(options.channel, GetParam().channel);
    EXPECT_EQ(options.interval, GetParam().interval);
    EXPECT_EQ(options.server,
              GetParam().server.empty() ? native(defaultServerUrl) : native(GetParam().server));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseCommandLineValue,
    ::testing::Values(ValueCase{{"--channel", "LIVE"}, "live", 120, ""},
                      ValueCase{{"--channel", "1"}, "live", 120, ""},
                      ValueCase{{"--channel", "Dev"}, "dev", 120, ""},
                      ValueCase{{"--channel", "2"}, "dev", 120, ""},
                      ValueCase{{"--interval", "90abc"}, "", 90, ""},
                      ValueCase{{"--interval", "  -5"}, "", -5, ""},
                      ValueCase{{"--interval", "+0"}, "", 0, ""},
                      ValueCase{{"--interval", "2147483647"}, "", 2147483647, ""},
                      ValueCase{
                          {"--server", "http://127.0.0.1:8080"}, "", 120, "http://127.0.0.1:8080/"},
                      ValueCase{{"--server", "https://h/x/"}, "", 120, "https://h/x/"},
                      ValueCase{{"--server", "https://h\\"}, "", 120, "https://h\\/"},
                      ValueCase{{"--server", ""}, "", 120, "/"}));

TEST(ParseCommandLine, AValueThatLooksLikeAnOptionIsStillAValue) {
    const auto options = parse({"--root", "--once"});
    EXPECT_EQ(options.root, "--once");
    EXPECT_FALSE(options.once);
}

TEST(ParseCommandLine, TheLaterValueWinsAndBothAreForwardedAsTyped) {
    const auto options =
        parse({"--root", "a", "--server", "http://127.0.0.1:1", "--root", "b", "--channel", "DEV"});
    EXPECT_EQ(options.root, "b");
    EXPECT_EQ(
        options.forwardedArgs,
        native(" --root \"a\" --server \"http://127.0.0.1:1\" --root \"b\" --channel \"DEV\""));
}

TEST(ParseCommandLine, AnEmptyRootIsForwardedButFallsBackToTheDefault) {
    const auto options = parse({"--root", ""});
    EXPECT_EQ(options.forwardedArgs, native(" --root \"\""));
    EXPECT_EQ(options.root, defaultRoot());
}

// The relaunched launcher must get back exactly what was typed.
struct QuotingCase {
    std::string value;
    std::string piece;
};

void PrintTo(const QuotingCase& c, std::ostream* out) {
    *out << '[' << c.value << ']';
}

class ForwardedPiece : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(ForwardedPiece, QuotesSoTheValueSurvivesTheSplit) {
    EXPECT_EQ(forwardedPiece(native("--root"), native(GetParam().value)), native(GetParam().piece));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ForwardedPiece,
    ::testing::Values(QuotingCase{"plain", R"( --root "plain")"},
                      QuotingCase{"with space", R"( --root "with space")"},
                      QuotingCase{R"(C:\Servers\Tellur)", R"( --root "C:\Servers\Tellur")"},
                      QuotingCase{R"(C:\Servers\)", R"( --root "C:\Servers\\")"},
                      QuotingCase{R"(a"b)", R"( --root "a\"b")"},
                      QuotingCase{R"(a\"b)", R"( --root "a\\\"b")"},
                      QuotingCase{R"(x" --once ")", R"( --root "x\" --once \"")"},
                      QuotingCase{"", R"( --root "")"}));

TEST(ForwardedArgs, ARelaunchedLauncherGetsBackExactlyTheTypedValues) {
    const std::vector<std::string> typed{"--root",     R"(C:\Servers\)",
                                         "--server",   R"(http://127.0.0.1:1/"x)",
                                         "--channel",  "DEV",
                                         "--root",     R"(a \"b" c)",
                                         "--interval", "5"};
    const auto options = parse(typed);
    std::vector<NativeString> expected{native("TellurServer.exe"), native("--after-update")};
    for (const auto& argument : typed)
        expected.push_back(native(argument));
    EXPECT_EQ(
        splitCommandLine(native("\"TellurServer.exe\" --after-update") + options.forwardedArgs),
        expected);
}

TEST(ChannelFromWord, KnowsOnlyTheChannelWords) {
    EXPECT_EQ(channelFromWord(native("LiVe")), "live");
    EXPECT_EQ(channelFromWord(native("DEV")), "dev");
    EXPECT_EQ(channelFromWord(native("1")), "live");
    EXPECT_EQ(channelFromWord(native("2")), "dev");
    for (const char* word : {"", "3", "beta", "live ", " dev", "lives"}) {
        EXPECT_EQ(channelFromWord(native(word)), std::nullopt) << word;
    }
}

}  // namespace
}  // namespace tl::installer
