#include "supervisor/run_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/command_line.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// A program that records what it was started with into files beside itself: its arguments
// (one a line), its working folder, one environment variable and its session, then exits
// with the code found in "exit-code" (0 without one).
constexpr std::string_view kRecorder = R"(#!/bin/sh
here=$(dirname "$0")
for argument in "$@"; do printf '%s\n' "$argument"; done > "$here/args"
pwd > "$here/cwd"
printf '%s' "${TELLUR_PROBE-unset}" > "$here/env"
cut -d' ' -f6 /proc/$$/stat > "$here/sid"
echo $$ > "$here/pid"
exit $(cat "$here/exit-code" 2>/dev/null || echo 0)
)";

fs::path installScript(const fs::path& path, std::string_view text) {
    writeFile(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// Waits for a file another process writes; bounded so that a fault fails instead of hanging.
bool appears(const fs::path& path) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct SplitCase {
    const char* name;
    std::string commandLine;
    std::vector<std::string> arguments;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, SplitsLikeTheWindowsRuntime) {
    EXPECT_EQ(splitCommandLine(GetParam().commandLine), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    ::testing::Values(
        SplitCase{"Empty", "", {}}, SplitCase{"OnlyBlanks", " \t  ", {}},
        SplitCase{"Words", "a b c", {"a", "b", "c"}},
        SplitCase{"RunsOfBlanksAndTabs", "  a\t\t b  ", {"a", "b"}},
        SplitCase{"QuotesGroup", "\"a b\" c", {"a b", "c"}},
        SplitCase{"QuotesInsideAWord", "a\"b c\"d", {"ab cd"}},
        SplitCase{"EmptyQuotes", "a \"\" b", {"a", "", "b"}},
        SplitCase{"OnlyEmptyQuotes", "\"\"", {""}},
        SplitCase{"UnterminatedQuote", "\"open to the end  ", {"open to the end  "}},
        SplitCase{"BackslashesAloneAreLiteral",
                  "C:\\Servers\\one a\\\\b",
                  {"C:\\Servers\\one", "a\\\\b"}},
        SplitCase{"TrailingBackslashes", "a\\\\ b\\", {"a\\\\", "b\\"}},
        SplitCase{"EscapedQuote", "a\\\"b", {"a\"b"}},
        SplitCase{"EvenBackslashesBeforeQuote", "\"a\\\\\" b", {"a\\", "b"}},
        SplitCase{"OddBackslashesBeforeQuote", "a\\\\\\\"b", {"a\\\"b"}},
        SplitCase{"QuotedFolderEndingInBackslash",
                  "--root \"C:\\Servers\\\\\"",
                  {"--root", "C:\\Servers\\"}},
        SplitCase{"EscapedQuoteInsideQuotes", "\"say \\\"hi\\\" now\"", {"say \"hi\" now"}},
        SplitCase{
            "ProgramAndNoArguments", "\"/opt/my server/node.exe\" ", {"/opt/my server/node.exe"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The launcher quotes forwarded values for exactly this split; both sides must agree.
TEST(SplitCommandLineRoundTrip, GivesBackForwardedValues) {
    const std::vector<std::string> values{"plain",      "with space",   "C:\\Servers\\",
                                          "say \"hi\"", "ends in \\\"", "\\\\server\\share\\\\",
                                          "",           "tab\there",    "\"\""};
    for (const auto& value : values) {
        const auto split = splitCommandLine("\"/x/TellurServer.exe\" --after-update" +
                                            forwardedPiece("--root", value));
        EXPECT_EQ(split, (std::vector<std::string>{"/x/TellurServer.exe", "--after-update",
                                                   "--root", value}))
            << "value: " << value;
    }
}

class RunProcess : public TempDirTest {
  protected:
    fs::path recorder(const fs::path& folder) {
        return installScript(folder / "recorder", kRecorder);
    }
};

TEST_F(RunProcess, PassesArgumentsWorkingFolderAndEnvironment) {
    const auto program = recorder(dir() / "program folder");
    const auto work = dir() / "work folder";
    fs::create_directories(work);
    const auto before = fs::current_path();
    ::setenv("TELLUR_PROBE", "set after start-up", 1);

    const int code =
        runProcess(program, "services/hosting/main.mjs --gui \"two words\" a\\\"b", work, true, 0);
    ::unsetenv("TELLUR_PROBE");

    EXPECT_EQ(code, 0);
    EXPECT_EQ(
        lines(readFile(program.parent_path() / "args")),
        (std::vector<std::string>{"services/hosting/main.mjs", "--gui", "two words", "a\"b"}));
    EXPECT_EQ(trimmed(readFile(program.parent_path() / "cwd")), work.string());
    EXPECT_EQ(readFile(program.parent_path() / "env"), "set after start-up");
    EXPECT_EQ(fs::current_path(), before) << "the launcher's own folder must not change";
}

// An install root given as a relative --root yields relative program and folder paths; both
// are taken from the launcher's own folder, not from the child's new one.
TEST_F(RunProcess, RelativeProgramAndFolderAreTakenFromTheLaunchersFolder) {
    const auto program = recorder(dir() / "root" / "versions" / "1.0");
    const auto before = fs::current_path();
    fs::current_path(dir());
    int code = -1;
    try {
        code = runProcess(fs::path("root") / "versions" / "1.0" / "recorder", "--gui",
                          fs::path("root") / "versions" / "1.0", true, 0);
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(program.parent_path() / "args"), "--gui\n");
    EXPECT_EQ(trimmed(readFile(program.parent_path() / "cwd")), program.parent_path().string());
}

TEST_F(RunProcess, EmptyArgumentsGiveNoArguments) {
    const auto program = recorder(dir());
    EXPECT_EQ(runProcess(program, "", dir(), true, 0), 0);
    EXPECT_EQ(readFile(dir() / "args"), "");
}

TEST_F(RunProcess, ProgramPathWithSpacesIsTheFirstArgument) {
    // The kernel hides a script's own argv[0], so a copy of the shell reports it instead.
    const auto folder = dir() / "a folder with spaces";
    fs::create_directories(folder);
    const auto shell = folder / "my shell.exe";
    fs::copy_file("/bin/sh", shell);
    const auto record = dir() / "cmdline";

    const int code =
        runProcess(shell, "-c \"tr '\\0' '\\n' < /proc/$$/cmdline > '" + record.string() + "'\"",
                   dir(), true, 0);

    EXPECT_EQ(code, 0);
    const auto recorded = lines(readFile(record));
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.front(), shell.string());
}

TEST_F(RunProcess, ReturnsTheExitCode) {
    struct Case {
        std::string script;
        int code;
    };
    const std::vector<Case> cases{
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 75", 75},
        {"exit 76", 76},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
        {"kill -KILL $$", 128 + 9},
    };
    for (const auto& testCase : cases) {
        const auto program = installScript(dir() / "exits", "#!/bin/sh\n" + testCase.script + "\n");
        EXPECT_EQ(runProcess(program, "", dir(), true, 0), testCase.code) << testCase.script;
    }
}

TEST_F(RunProcess, WithoutWaitingReturnsZeroWhileTheProgramRuns) {
    // The program cannot end before the test creates "go", so a call that waited would hang
    // the test at the first step instead of returning 0.
    const auto program = installScript(dir() / "waits", R"(#!/bin/sh
here=$(dirname "$0")
for attempt in $(seq 3000); do [ -e "$here/go" ] && break; sleep 0.01; done
touch "$here/done"
exit 7
)");
    EXPECT_EQ(runProcess(program, "", dir(), false, 0), 0);
    EXPECT_FALSE(fs::exists(dir() / "done"));
    writeFile(dir() / "go", "");
    EXPECT_TRUE(appears(dir() / "done"));
}

TEST_F(RunProcess, NewConsoleStartsANewSession) {
    const auto program = recorder(dir());
    ASSERT_EQ(runProcess(program, "", dir(), true, kCreateNewConsole), 0);
    EXPECT_EQ(trimmed(readFile(dir() / "sid")), trimmed(readFile(dir() / "pid")));

    ASSERT_EQ(runProcess(program, "", dir(), true, 0), 0);
    EXPECT_EQ(trimmed(readFile(dir() / "sid")), std::to_string(::getsid(0)))
        << "without the flag the program shares the launcher's session";
}

TEST_F(RunProcess, FailureToStartNamesTheProgram) {
    writeFile(dir() / "not-executable.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir() / "not-executable.exe", fs::perms::owner_read | fs::perms::owner_write);
    const auto program = recorder(dir());
    struct Case {
        fs::path program;
        fs::path workingFolder;
        int error;
        std::string message;
    };
    const std::vector<Case> cases{
        {dir() / "versions" / "1.0" / "node.exe", dir(), ENOENT, "Could not start node.exe"},
        {dir() / "not-executable.exe", dir(), EACCES, "Could not start not-executable.exe"},
        {program, dir() / "no such folder", ENOENT, "Could not start recorder"},
    };
    for (const auto& testCase : cases) {
        try {
            runProcess(testCase.program, "--gui", testCase.workingFolder, true, 0);
            ADD_FAILURE() << "started " << testCase.program;
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), std::error_code(testCase.error, std::system_category()));
            EXPECT_EQ(std::string(failure.what()),
                      testCase.message + ": " + std::system_category().message(testCase.error));
        }
    }
    EXPECT_FALSE(fs::exists(dir() / "args")) << "nothing may have run";
}

}  // namespace
}  // namespace tl::installer::testing
