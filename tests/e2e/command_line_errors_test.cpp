/*
 * Runs the installed test launcher as a child process and checks what the user sees for arguments
 * it cannot accept and for a request for help. Errors end with exit code 1 and a prompt that waits
 * for Enter; help ends with 0 and no prompt. The parameterised tests give the child an isolated
 * home folder and require it to be still empty afterwards, which shows that arguments are judged
 * before anything is written there.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/launcher_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

// The message is the bare text: the test adds the prefix and the prompt around it.
struct ErrorCase {
    std::vector<std::string> arguments;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. A failing case is then named by its arguments, such as [--channel][beta].
void PrintTo(const ErrorCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments)
        *out << '[' << argument << ']';
}

// Serves both TEST_P and TEST_F. A TEST_F has no parameter, so it must not call GetParam().
class CommandLineError : public TempDirTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandLineError, PrintsTheErrorWaitsForEnterAndCreatesNothing) {
    const auto launcher = installTestLauncher(dir() / "bin");
    auto options = isolatedLauncherOptions(dir() / "home");
    // One newline on standard input answers the prompt, so the child can end.
    options.input = "\n";
    const auto result = runChild(launcher, GetParam().arguments, options);
    EXPECT_EQ(result.exitCode, 1);
    // The whole output is compared, so one extra log line before the error fails the case.
    EXPECT_EQ(result.output,
              "[Tellur Server] Error: " + GetParam().message + "\nPress Enter to close.\n");
    // is_empty throws for a missing path, so the home folder must exist by now, with nothing in
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(dir() / "home"));
    // The launcher itself is the one entry; a second would be something it wrote beside itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir() / "bin"),
                            std::filesystem::directory_iterator()),
              1);
}

// Option names are case-sensitive, as --Root and --HELP show. 99999999999 is above 2147483647, the
// largest 32-bit int, so it fails as out of range and not as malformed. The two mode pairs come in
// different orders and expect the same message.
INSTANTIATE_TEST_SUITE_P(
    Messages, CommandLineError,
    ::testing::Values(ErrorCase{{"--Root", "x"}, "Unknown argument --Root"},
                      ErrorCase{{"--root"}, "Missing value for --root"},
                      ErrorCase{{"--channel", "beta"}, "--channel takes live or dev"},
                      ErrorCase{{"--interval", "abc"}, "invalid stoi argument"},
                      ErrorCase{{"--interval", "99999999999"}, "stoi argument out of range"},
                      ErrorCase{{"--verify", "--once"},
                                "--once, --verify and --repair are modes: give one of them"},
                      ErrorCase{{"--repair", "--verify"},
                                "--once, --verify and --repair are modes: give one of them"},
                      // Help is one more option: other arguments keep their rules.
                      ErrorCase{{"--help", "--bogus"}, "Unknown argument --bogus"},
                      ErrorCase{{"--HELP"}, "Unknown argument --HELP"},
                      ErrorCase{{"-help"}, "Unknown argument -help"},
                      ErrorCase{{"--help=1"}, "Unknown argument --help=1"},
                      ErrorCase{{"-h", "--channel", "beta"}, "--channel takes live or dev"}));

// Sets no input, unlike the parameterised test, and still expects the same prompt and exit code 1
// instead of a child that hangs.
TEST_F(CommandLineError, EndOfInputAlsoEndsTheWait) {
    const auto launcher = installTestLauncher(dir() / "bin");
    const auto result = runChild(launcher, {"--bogus"}, isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "[Tellur Server] Error: Unknown argument --bogus\nPress Enter to close.\n");
}

class Help : public TempDirTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Help, PrintsTheUsageExitsZeroAndCreatesNothing) {
    const auto launcher = installTestLauncher(dir() / "bin");
    // Setup would start from here: help must win before any mode runs.
    const auto result = runChild(launcher, GetParam(), isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    // The usage has to be the very first output, with no log line ahead of it.
    EXPECT_TRUE(result.output.starts_with("Usage: TellurServer.exe")) << result.output;
    for (const std::string word : {"--root FOLDER",
                                   "--server URL",
                                   "--interval SECONDS",
                                   "--once",
                                   "--after-update",
                                   "--start",
                                   "--no-shortcuts",
                                   "--no-launch",
                                   "--no-browser",
                                   "--channel CHANNEL",
                                   "--help",
                                   "-h",
                                   "Modes:",
                                   "Exit codes:",
                                   "75 or 76",
                                   "Environment:",
                                   "TELLUR_STATE",
                                   "https_proxy",
                                   "NO_PROXY",
                                   "SSL_CERT_FILE"})
        EXPECT_NE(result.output.find(word), std::string::npos) << word;
    // Every option on one line of its own.
    for (const std::string option : {"--root ", "--server ", "--once ", "--channel "})
        EXPECT_NE(result.output.find("\n  " + option), std::string::npos) << option;
    // Help is plain text: no log prefix, and no prompt that would hold up a script.
    EXPECT_EQ(result.output.find("[Tellur Server]"), std::string::npos);
    EXPECT_EQ(result.output.find("Press Enter"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir() / "home"));
}

// In the last form r is taken as the value of --root, so -h is still read as an option. The form
// with --once shows that a mode given first does not win over help.
INSTANTIATE_TEST_SUITE_P(Forms, Help,
                         ::testing::Values(std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"--once", "--help"},
                                           std::vector<std::string>{"--root", "r", "-h"}));

TEST_F(Help, AfterAValueOptionItIsThatOptionsValue) {
    // "--root --help" names a root called --help; with --once it installs there and fails to
    // reach a server, instead of printing the usage.
    const auto launcher = installTestLauncher(dir() / "bin");
    const auto result = runChild(
        launcher,
        {"--once", "--server", "http://127.0.0.1:9/", "--root", (dir() / "--help").string()},
        isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.find("Usage:"), std::string::npos);
    // The root exists although the run failed: it is created before the server is contacted.
    EXPECT_TRUE(std::filesystem::exists(dir() / "--help"));
}

}  // namespace
}  // namespace tl::installer::testing
