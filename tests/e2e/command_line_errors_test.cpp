#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/launcher_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

struct ErrorCase {
    std::vector<std::string> arguments;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments)
        *out << '[' << argument << ']';
}

class CommandLineError : public TempDirTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandLineError, PrintsTheErrorWaitsForEnterAndCreatesNothing) {
    const auto launcher = installTestLauncher(dir() / "bin");
    auto options = isolatedLauncherOptions(dir() / "home");
    options.input = "\n";
    const auto result = runChild(launcher, GetParam().arguments, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "[Tellur Server] Error: " + GetParam().message + "\nPress Enter to close.\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir() / "home"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir() / "bin"),
                            std::filesystem::directory_iterator()),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CommandLineError,
    ::testing::Values(ErrorCase{{"--Root", "x"}, "Unknown argument --Root"},
                      ErrorCase{{"--root"}, "Missing value for --root"},
                      ErrorCase{{"--channel", "beta"}, "--channel takes live or dev"},
                      ErrorCase{{"--interval", "abc"}, "invalid stoi argument"},
                      ErrorCase{{"--interval", "99999999999"}, "stoi argument out of range"}));

TEST_F(CommandLineError, EndOfInputAlsoEndsTheWait) {
    const auto launcher = installTestLauncher(dir() / "bin");
    const auto result = runChild(launcher, {"--bogus"}, isolatedLauncherOptions(dir() / "home"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "[Tellur Server] Error: Unknown argument --bogus\nPress Enter to close.\n");
}

}  // namespace
}  // namespace tl::installer::testing
