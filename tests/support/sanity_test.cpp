/*
 * Checks that runChild passes input to the shell and returns both its output and its exit code.
 */
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace tl::installer::testing {

TEST(ChildProcess, CapturesOutputAndExitCode) {
    const auto result =
        runChild("/bin/sh", {"-c", "read line; echo got $line; exit 3"}, {.input = "hi\n"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "got hi\n");
}

}  // namespace tl::installer::testing
