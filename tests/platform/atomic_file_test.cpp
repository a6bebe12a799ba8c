#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class AtomicFileTest : public testing::TempDirTest {};

TEST_F(AtomicFileTest, TheTargetChangesOnlyOnCommit) {
    const auto target = dir() / "channels.json";
    const auto temporary = dir() / ".tmp-1";
    writeFile(target, "old");
    AtomicFile file(target, temporary, "cannot write");
    file.write("new ");
    file.write(std::string("bytes\0", 6));
    EXPECT_EQ(readFile(target), "old");
    file.commit();
    EXPECT_EQ(readFile(target), std::string("new bytes\0", 10));
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFileTest, WithoutACommitNothingIsLeftAndTheTargetStays) {
    const auto target = dir() / "current.json";
    const auto temporary = dir() / "current.json.tmp";
    writeFile(target, "old");
    for (const bool closed : {false, true}) {
        try {
            AtomicFile file(target, temporary, "Cannot write current.json");
            file.write("half");
            if (closed)
                file.close();
            throw std::runtime_error("a step between write and commit failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(readFile(target), "old") << closed;
        EXPECT_FALSE(fs::exists(temporary)) << closed;
    }
}

TEST_F(AtomicFileTest, AFailedMoveLeavesNoTemporaryFile) {
    const auto target = dir() / "update-pending";
    writeFile(target / "inside", "kept");  // a folder in the target's place refuses the move
    const auto temporary = dir() / "update-pending.tmp";
    try {
        AtomicFile file(target, temporary, "Cannot write update-pending");
        file.write("1.5.0");
        file.commit();
        FAIL() << "the move succeeded";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(std::string(failure.what()).rfind("Rename failed", 0), 0u) << failure.what();
    }
    EXPECT_EQ(readFile(target / "inside"), "kept");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(AtomicFileTest, ATemporaryFileThatCannotBeCreatedCarriesTheContext) {
    const auto target = dir() / "missing" / "server.json";
    try {
        AtomicFile file(target, dir() / "missing" / "server.json.tmp",
                        "cannot write server.json.tmp");
        FAIL() << "the temporary file was created";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(std::string(failure.what()).rfind("cannot write server.json.tmp", 0), 0u)
            << failure.what();
    }
    EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(AtomicFileTest, TheModeSetIsTheModeCommitted) {
    const mode_t saved = ::umask(077);
    const auto target = dir() / "Tellur Server.desktop";
    AtomicFile file(target, dir() / "Tellur Server.desktop.tmp", "Cannot write");
    file.setMode(fs::perms(0755));
    file.write("[Desktop Entry]\n");
    file.commit();
    ::umask(saved);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(AtomicFileTest, ALinkInTheTemporaryFilesPlaceIsNeverWrittenThrough) {
    const auto elsewhere = dir() / "elsewhere";
    writeFile(elsewhere, "not ours");
    const auto target = dir() / "channel.json";
    const auto temporary = dir() / "channel.json.tmp";
    fs::create_symlink(elsewhere, temporary);
    AtomicFile file(target, temporary, "Cannot write channel.json");
    file.write("{}");
    file.commit();
    EXPECT_EQ(readFile(elsewhere), "not ours");
    EXPECT_EQ(readFile(target), "{}");
}

}  // namespace
}  // namespace tl::installer
