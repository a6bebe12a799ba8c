#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/native_text.h"
#include "support/leakable_handles.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

NativeString native(std::string_view utf8) {
    return utf8ToNative(utf8).value();
}

// The test child (tests/support/test_child_main.cpp), built beside this test program.
fs::path builtChild() {
    return runningExecutablePath().value().parent_path() / TELLUR_TEST_CHILD_NAME;
}

std::vector<std::string> recordedArguments(const fs::path& folder) {
    const fs::path record = folder / "child-arguments";
    // Bounded, so that a child that never runs fails the test instead of hanging it. A file
    // that Windows is still renaming into place cannot be opened for a moment.
    std::string text;
    for (int attempt = 0;; ++attempt) {
        try {
            text = readFile(record);
            break;
        } catch (const std::runtime_error&) {
            if (attempt == 3000)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A copy of the child in a folder whose name holds spaces and letters beyond ASCII, so the
// program path needs its quotes and the wide system calls.
class StartProcess : public TempDirTest {
  protected:
    void SetUp() override {
        folder_ = dir() / fs::path(u8"rööt folder");
        fs::create_directories(folder_);
        child_ = folder_ / builtChild().filename();
        fs::copy_file(builtChild(), child_);
    }

    fs::path folder_;
    fs::path child_;
};

TEST_F(StartProcess, WaitsAndReturnsTheExitCode) {
    for (const int code : {0, 1, 75, 76, 255}) {
        SCOPED_TRACE(code);
        fs::remove(folder_ / "child-arguments");
        EXPECT_EQ(startProcess(child_, native("0 " + std::to_string(code)), folder_,
                               ProcessWait::untilExit, kNoCreationFlags),
                  code);
        EXPECT_EQ(recordedArguments(folder_),
                  (std::vector<std::string>{"0", std::to_string(code)}));
    }
}

TEST_F(StartProcess, SplitsTheArgumentTextAndRunsInTheWorkingFolder) {
    const fs::path elsewhere = dir() / fs::path(u8"wörk");
    fs::create_directories(elsewhere);
    struct Case {
        std::string arguments;
        std::vector<std::string> received;
    };
    const Case cases[] = {
        {"", {}},
        {"0 3 \"two words\" tail\\", {"0", "3", "two words", "tail\\"}},
        {"0 0 say\\\"hi\\\" \"C:\\\\x\\\\\"", {"0", "0", "say\"hi\"", "C:\\\\x\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        fs::remove(elsewhere / "child-arguments");
        const int expected = c.received.size() > 1 ? std::stoi(c.received[1]) : 0;
        EXPECT_EQ(startProcess(child_, native(c.arguments), elsewhere, ProcessWait::untilExit,
                               kNoCreationFlags),
                  expected);
        EXPECT_EQ(recordedArguments(elsewhere), c.received);
        EXPECT_FALSE(fs::exists(folder_ / "child-arguments"));
    }
}

TEST_F(StartProcess, WithoutWaitingReturnsZeroWhateverTheChildDoes) {
    for (const std::uint32_t flags : {std::uint32_t{0}, kCreateNewConsole}) {
        SCOPED_TRACE(flags);
        fs::remove(folder_ / "child-arguments");
        EXPECT_EQ(startProcess(child_, native("300 9"), folder_, ProcessWait::none, flags), 0);
        EXPECT_EQ(recordedArguments(folder_), (std::vector<std::string>{"300", "9"}));
    }
    // The detached children end by themselves; give them time before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

TEST_F(StartProcess, ANewConsoleStillReportsTheExitCode) {
    EXPECT_EQ(
        startProcess(child_, native("0 42"), folder_, ProcessWait::untilExit, kCreateNewConsole),
        42);
}

// A child holds our standard handles and nothing else: not a file nor a pipe that we hold
// open and inheritable while it starts.
TEST_F(StartProcess, AChildHoldsTheStandardHandlesAndNothingElse) {
    for (const std::uint32_t flags : {std::uint32_t{0}, kCreateNewConsole}) {
        SCOPED_TRACE(flags);
        LeakableHandles held(folder_);
        fs::remove(folder_ / "child-handles");
        EXPECT_EQ(startProcess(child_, native(held.childArguments()), folder_,
                               ProcessWait::untilExit, flags),
                  0);
        const std::string record = readFile(folder_ / "child-handles");
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < record.size();) {
            const auto end = record.find('\n', start);
            lines.push_back(record.substr(start, end - start));
            start = end + 1;
        }
        const auto expected = held.heldByAChildThatHoldsNone();
        ASSERT_GE(lines.size(), expected.size()) << record;
        if (flags == 0) {
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()),
                      expected);
        }
        for (std::size_t i = expected.size(); i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("held-file"), std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].find("pipe"), std::string::npos) << lines[i];
        }
        EXPECT_FALSE(held.pipeReceivedAnything());
    }
}

TEST_F(StartProcess, AProgramThatCannotStartNamesItsFileName) {
    const fs::path missing = folder_ / fs::path(u8"nöde.exe");
    try {
        startProcess(missing, native("services"), folder_, ProcessWait::untilExit,
                     kNoCreationFlags);
        FAIL() << "started a missing program";
    } catch (const std::system_error& failure) {
        EXPECT_NE(failure.code().value(), 0);
        const std::string expected =
            "Could not start " + nativeToUtf8(missing.filename().native()).value() + ": ";
        EXPECT_EQ(std::string(failure.what()).rfind(expected, 0), 0u) << failure.what();
    }
}

}  // namespace
}  // namespace tl::installer::testing
