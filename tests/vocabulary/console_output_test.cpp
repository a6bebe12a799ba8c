/*
 * Captures what logLine writes to standard output and compares it byte for byte, first for one
 * thread and then for two that write at once.
 */
#include "vocabulary/console_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

namespace tl::installer {
namespace {

TEST(LogLine, PrintsThePrefixTheTextAndALineEnd) {
    ::testing::internal::CaptureStdout();
    logLine("");
    logLine("Installed 1.4.0.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Tellur Server] \n[Tellur Server] Installed 1.4.0.\n");
}

TEST(LogLine, LinesFromTwoThreadsNeverInterleave) {
    const std::string a(300, 'a');
    // Each text repeats a single letter, so a line that mixes the two writers matches neither
    // expected string.
    const std::string b(300, 'b');
    ::testing::internal::CaptureStdout();
    std::thread first([&] {
        for (int i = 0; i < 500; ++i)
            logLine(a);
    });
    std::thread second([&] {
        for (int i = 0; i < 500; ++i)
            logLine(b);
    });
    // Both threads end before the capture is read, so that all 2 x 500 lines are in it.
    first.join();
    second.join();
    std::istringstream output(::testing::internal::GetCapturedStdout());
    int lines = 0;
    for (std::string line; std::getline(output, line); ++lines) {
        ASSERT_TRUE(line == "[Tellur Server] " + a || line == "[Tellur Server] " + b) << line;
    }
    EXPECT_EQ(lines, 1000);
}

}  // namespace
}  // namespace tl::installer
