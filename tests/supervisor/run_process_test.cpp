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

#include "launcher/command_line.h"
#include "platform/process.h"
#include "support/native.h"
#include "support/platform_samples.h"
#include "support/scoped_environment.h"
#include "support/standin_program.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Writes a script and returns its path. The kernel starts a script only with execute permission,
// which a newly written file lacks.
fs::path installScript(const fs::path& path, std::string_view text) {
    writeFile(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}
#endif

// Drops the newlines at the end only; blanks and inner newlines stay, as they may belong to a
// recorded value.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives "a" and "b",
// while "a\n\nb" keeps the empty line between them. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline, end is npos and the count is huge; substr cuts it to what is
        // left, which gives the last line.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// Waits for a file another process writes; bounded so that a fault fails instead of hanging.
bool appears(const fs::path& path) {
    // 3000 tries with 10 milliseconds between them bound the wait at about half a minute.
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Converts expected texts to the platform's string type, so that the cases can be written once as
// plain strings.
std::vector<NativeString> natives(const std::vector<std::string>& texts) {
    std::vector<NativeString> result;
    for (const auto& text : texts)
        result.push_back(native(text));
    return result;
}

struct SplitCase {
    const char* name;
    std::string commandLine;
    std::vector<std::string> arguments;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the object's raw
// bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, SplitsLikeTheWindowsRuntime) {
    EXPECT_EQ(splitCommandLine(native(GetParam().commandLine)), natives(GetParam().arguments));
}

// Backslashes count only before a quote, where each pair gives one and an odd one left over makes
// the quote literal. So a\\\"b, with three backslashes, becomes a\"b, whereas in "a\\" b the pair
// gives one backslash and the quote closes the argument. Elsewhere they stay as written, as in one
// a\\b. The last argument turns each case's name into the test's name, so names must be unique and
// hold only letters, digits or underscores.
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
    // Values that are hard to quote: backslashes at the end would otherwise escape the closing
    // quote, blanks and tabs would split the value, and an empty one would vanish.
    const std::vector<std::string> values{"plain",      "with space",   "C:\\Servers\\",
                                          "say \"hi\"", "ends in \\\"", "\\\\server\\share\\\\",
                                          "",           "tab\there",    "\"\""};
    for (const auto& value : values) {
        // The piece is appended directly to "--after-update", so it has to bring its own
        // separating blank.
        const auto split = splitCommandLine(native("\"/x/TellurServer.exe\" --after-update") +
                                            forwardedPiece(native("--root"), native(value)));
        EXPECT_EQ(split, natives({"/x/TellurServer.exe", "--after-update", "--root", value}))
            << "value: " << value;
    }
}

class RunProcess : public TempDirTest {
  protected:
    // The value the stand-in recorded into `name` beside `program`.
    static std::string recorded(const fs::path& program, const std::string& name) {
        return trimmed(readFile(program.parent_path() / name));
    }
};

TEST_F(RunProcess, PassesArgumentsWorkingFolderAndEnvironment) {
    const auto program = installStandIn(dir() / "program folder", "node.exe");
    const auto work = dir() / "work folder";
    fs::create_directories(work);
    const auto before = fs::current_path();
    int code = -1;
    {
        // The variable is set after the test program started, so the child sees it only if
        // runProcess passes the environment as it is at the call.
        ScopedEnvironment environment;
        environment.set("TELLUR_PROBE", "set after start-up");
        code = runProcess(program, native("services/hosting/main.mjs --gui \"two words\" a\\\"b"),
                          work, true, 0);
    }

    EXPECT_EQ(code, 0);
    EXPECT_EQ(
        lines(readFile(program.parent_path() / "args")),
        (std::vector<std::string>{"services/hosting/main.mjs", "--gui", "two words", "a\"b"}));
    // Compares the folders themselves, not their spelling, as the temporary folder may be reached
    // through a link.
    EXPECT_TRUE(fs::equivalent(fs::u8path(recorded(program, "cwd")), work))
        << recorded(program, "cwd");
    EXPECT_EQ(recorded(program, "env"), "set after start-up");
    EXPECT_EQ(fs::current_path(), before) << "the launcher's own folder must not change";
}

// An install root given as a relative --root yields relative program and folder paths; both
// are taken from the launcher's own folder, not from the child's new one.
TEST_F(RunProcess, RelativeProgramAndFolderAreTakenFromTheLaunchersFolder) {
    const auto program = installStandIn(dir() / "root" / "versions" / "1.0", "node.exe");
    const auto before = fs::current_path();
    // The current folder belongs to the whole process, so both ways out below restore it;
    // otherwise later tests would run from a temporary folder.
    fs::current_path(dir());
    int code = -1;
    try {
        code = runProcess(fs::path("root") / "versions" / "1.0" / "node.exe", native("--gui"),
                          fs::path("root") / "versions" / "1.0", true, 0);
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(program.parent_path() / "args"), "--gui\n");
    EXPECT_TRUE(fs::equivalent(fs::u8path(recorded(program, "cwd")), program.parent_path()))
        << recorded(program, "cwd");
}

TEST_F(RunProcess, EmptyArgumentsGiveNoArguments) {
    const auto program = installStandIn(dir(), "node.exe");
    EXPECT_EQ(runProcess(program, NativeString(), dir(), true, 0), 0);
    // The "args" file must exist and be empty, which differs from one empty argument: that would
    // leave a newline.
    EXPECT_EQ(readFile(dir() / "args"), "");
}

TEST_F(RunProcess, ProgramPathWithSpacesIsTheFirstArgument) {
    const auto folder = dir() / "a folder with spaces";
    fs::create_directories(folder);
#ifdef _WIN32
    const auto program = installStandIn(folder, "my server.exe");
    ASSERT_EQ(runProcess(program, native("--gui"), dir(), true, 0), 0);
    EXPECT_EQ(recorded(program, "program"), program.string());
    EXPECT_EQ(readFile(folder / "args"), "--gui\n");
#else
    // The kernel hides a script's own argv[0], so a copy of the shell reports it instead.
    const auto shell = folder / "my shell.exe";
    fs::copy_file("/bin/sh", shell);
    const auto record = dir() / "cmdline";

    // The double quotes are consumed by the split, so the shell gets the whole script as one
    // argument after -c. In it, $$ is the shell's own process number, and tr puts each
    // zero-separated argument on its own line, the program name first.
    const int code =
        runProcess(shell, "-c \"tr '\\0' '\\n' < /proc/$$/cmdline > '" + record.string() + "'\"",
                   dir(), true, 0);

    EXPECT_EQ(code, 0);
    const auto recordedLines = lines(readFile(record));
    ASSERT_FALSE(recordedLines.empty());
    EXPECT_EQ(recordedLines.front(), shell.string());
#endif
}

TEST_F(RunProcess, ReturnsTheExitCode) {
    const auto program = installStandIn(dir(), "node.exe");
    // 255 is the largest code a POSIX exit status can carry.
    for (const int code : {0, 3, 75, 76, 255}) {
        writeFile(dir() / "exit-code", std::to_string(code));
        EXPECT_EQ(runProcess(program, NativeString(), dir(), true, 0), code);
    }
}

#ifndef _WIN32
TEST_F(RunProcess, ASignalGivesTheShellsExitCode) {
    // With 128 added, signal 15 must come back as 143 and signal 9 as 137.
    for (const int signal : {15, 9}) {
        const auto program = installScript(dir() / "node.exe",
                                           "#!/bin/sh\nkill -" + std::to_string(signal) + " $$\n");
        EXPECT_EQ(runProcess(program, "", dir(), true, 0), 128 + signal) << signal;
    }
}
#endif

TEST_F(RunProcess, WithoutWaitingReturnsZeroWhileTheProgramRuns) {
    // The program cannot end before the test creates "go", so a call that waited would hang
    // the test at the first step instead of returning 0.
    const auto program = installStandIn(dir(), "node.exe", StandInEnding::afterGo);
    // The program is told to end with 7, so the 0 below cannot be its own exit code.
    writeFile(dir() / "exit-code", "7");
    EXPECT_EQ(runProcess(program, NativeString(), dir(), false, 0), 0);
    EXPECT_FALSE(fs::exists(dir() / "done"));
    writeFile(dir() / "go", "");
    // Waiting for the end also keeps the program from still writing into the temporary folder
    // while it is being removed.
    EXPECT_TRUE(appears(dir() / "done"));
}

TEST_F(RunProcess, NewConsoleGivesTheProgramAConsoleOfItsOwn) {
    const auto program = installStandIn(dir(), "node.exe");
    ASSERT_EQ(runProcess(program, NativeString(), dir(), true, kCreateNewConsole), 0);
    EXPECT_FALSE(sharesOurConsole(dir()));

    // The same program without the flag is the counter-check: it shows that sharesOurConsole can
    // tell the two apart.
    ASSERT_EQ(runProcess(program, NativeString(), dir(), true, 0), 0);
    EXPECT_TRUE(sharesOurConsole(dir())) << "without the flag the program shares the launcher's";
}

TEST_F(RunProcess, FailureToStartNamesTheProgram) {
    // No script: Wine starts a file that is no Windows program as a program of the host.
    writeFile(dir() / "not-executable.exe", "not a program\n");
    fs::permissions(dir() / "not-executable.exe", fs::perms::owner_read | fs::perms::owner_write);
    const auto program = installStandIn(dir(), "node.exe");
    // The expected error numbers differ between platforms, so they come from the support code.
    const auto codes = startFailureCodes();
    struct Case {
        fs::path program;
        fs::path workingFolder;
        int error;
        std::string message;
    };
    // The third case has a program that exists and a folder that does not; the message still names
    // the program, and only the code tells of the folder.
    const std::vector<Case> cases{
        {dir() / "versions" / "1.0" / "node.exe", dir(), codes.missingProgram,
         "Could not start node.exe"},
        {dir() / "not-executable.exe", dir(), codes.notAProgram,
         "Could not start not-executable.exe"},
        {program, dir() / "no such folder", codes.missingFolder, "Could not start node.exe"},
    };
    for (const auto& testCase : cases) {
        try {
            runProcess(testCase.program, native("--gui"), testCase.workingFolder, true, 0);
            ADD_FAILURE() << "started " << testCase.program;
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), std::error_code(testCase.error, std::system_category()));
            // std::system_error appends ": " and the system's text to the message it is given, so
            // the expected text is put together the same way.
            EXPECT_EQ(std::string(failure.what()),
                      testCase.message + ": " + std::system_category().message(testCase.error));
        }
    }
    EXPECT_FALSE(fs::exists(dir() / "args")) << "nothing may have run";
}

}  // namespace
}  // namespace tl::installer::testing
