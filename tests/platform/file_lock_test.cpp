#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

class FileLockTest : public TempDirTest {
  protected:
    std::filesystem::path lockFile() const { return dir() / "install.lock"; }
};

TEST_F(FileLockTest, OneHolderAtATimeEvenInOneProcess) {
    auto first = FileLock::tryAcquire(lockFile());
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::tryAcquire(lockFile()));
    first.reset();
    EXPECT_TRUE(FileLock::tryAcquire(lockFile()));
}

// The lock belongs to the kernel, not to the file: a holder killed in the middle leaves the
// file behind and the lock free.
TEST_F(FileLockTest, AKilledHolderLeavesItFree) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = FileLock::tryAcquire(lockFile());
        const char answer = held ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    EXPECT_FALSE(FileLock::tryAcquire(lockFile())) << "another process holds it";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(lockFile()));
    EXPECT_TRUE(FileLock::tryAcquire(lockFile()));
}

TEST_F(FileLockTest, AcquireWaitsForTheHolder) {
    auto held = FileLock::tryAcquire(lockFile());
    ASSERT_TRUE(held);
    std::thread releaser([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.reset();
    });
    const FileLock waited = FileLock::acquire(lockFile());
    releaser.join();
    EXPECT_FALSE(held);
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsASystemError) {
    try {
        FileLock::tryAcquire(dir() / "missing" / "install.lock");
        FAIL() << "locked a file in a missing folder";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(std::string(failure.what()).rfind("Lock " + (dir() / "missing").string(), 0), 0u)
            << failure.what();
    }
}

}  // namespace
}  // namespace tl::installer::testing
