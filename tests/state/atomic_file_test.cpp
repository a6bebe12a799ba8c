/*
 * Checks that a small file is replaced as a whole: the new bytes go to a neighbour named with
 * ".tmp", which is then moved over the target. Each test works in a temporary folder, calls
 * writeFileAtomically directly or through the version and channel writers, and looks at the
 * target, the ".tmp" name and sometimes a bystander file afterwards. The failure tests pin the
 * messages of writeFileAtomically and readWholeFile, and that a refused move leaves the old target
 * and no temporary file.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>

#include "state/channel_file.h"
#include "state/current_version.h"
#include "support/platform_samples.h"
#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class AtomicFile : public testing::TempDirTest {};

TEST_F(AtomicFile, WritesExactlyTheBytesAndLeavesNoTemporaryFile) {
    const auto target = dir() / "current.json";
    writeFile(target, "old content that is longer");
    // The length is passed because the text holds a zero byte: "new", the zero and "bytes" make 9.
    // Built from the literal alone, the string would end after "new".
    writeFileAtomically(target, std::string("new\0bytes", 9));
    EXPECT_EQ(readFile(target), std::string("new\0bytes", 9));
    EXPECT_FALSE(std::filesystem::exists(dir() / "current.json.tmp"));
    EXPECT_EQ(readWholeFile(target), std::string("new\0bytes", 9));
}

TEST_F(AtomicFile, AStaleTemporaryFileIsOverwritten) {
    // The leftover is longer than the new content "v", so a write that did not truncate it would
    // show in the result.
    writeFile(dir() / "x.tmp", "leftover of a failed write");
    writeFileAtomically(dir() / "x", "v");
    EXPECT_EQ(readFile(dir() / "x"), "v");
}

// Whoever can write in the install root could leave a link at a temporary name, pointing at a
// file of the user's outside it; every small file is written beside its target under such a
// name, and none may write through what it finds there.
TEST_F(AtomicFile, NothingPlantedAtTheTemporaryNameIsWrittenThrough) {
    const auto root = dir() / "root";
    struct Writer {
        const char* file;
        std::function<void()> write;
        std::string content;
    };
    const Writer writers[] = {
        {"current.json", [&] { writeCurrentVersion(root, "2.0.0"); }, "{\"version\":\"2.0.0\"}"},
        {"channel.json", [&] { writeChannel(root, "dev"); }, "{\"channel\":\"dev\"}"},
        {"update-pending", [&] { writeFileAtomically(root / "update-pending", "2.0.0"); }, "2.0.0"},
    };
    struct Plant {
        const char* name;
        std::function<void(const std::filesystem::path& temporary,
                           const std::filesystem::path& outside)>
            make;
    };
    const Plant plants[] = {
        {"symbolic link",
         [](const auto& temporary, const auto& outside) {
             std::filesystem::create_symlink(outside, temporary);
         }},
        {"hard link",
         [](const auto& temporary, const auto& outside) {
             std::filesystem::create_hard_link(outside, temporary);
         }},
        {"link to a file that does not exist yet",
         [](const auto& temporary, const auto& outside) {
             std::filesystem::remove(outside);
             std::filesystem::create_symlink(outside, temporary);
         }},
    };
    for (const auto& writer : writers) {
        for (const auto& plant : plants) {
            // Only the hard link case can run where symbolic links cannot be created; the other
            // two plants are skipped there.
            const bool symbolic = std::string(plant.name) != "hard link";
            if (symbolic && !testing::symbolicLinksAvailable())
                continue;
            SCOPED_TRACE(std::string(writer.file) + ", " + plant.name);
            // Each pair starts from an empty root. A target left by the previous plant would
            // already hold the wanted content, and writeCurrentVersion leaves such a file alone,
            // so the plant would never be met.
            std::filesystem::remove_all(root);
            std::filesystem::create_directories(root);
            const auto outside = dir() / "outside.txt";
            writeFile(outside, "the user's own file");
            const auto temporary = root / (std::string(writer.file) + ".tmp");
            plant.make(temporary, outside);

            writer.write();

            const auto target = root / writer.file;
            // symlink_status looks at the name itself, so a link moved into the target's place is
            // caught even when it leads to a regular file.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
            // A count of 2 would mean that the planted hard link itself became the target and
            // still shares its data with the outside file.
            EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
            EXPECT_EQ(readFile(target), writer.content);
            // The third plant removes the outside file, so there is nothing to compare for it; the
            // next check demands that it stays absent.
            if (std::filesystem::exists(std::filesystem::symlink_status(outside))) {
                EXPECT_EQ(readFile(outside), "the user's own file");
            }
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside)) &&
                         std::string(plant.name) == "link to a file that does not exist yet")
                << "the write created the file the link points at";
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        }
    }
}

TEST_F(AtomicFile, ARefusedMoveReportsRenameFailedAndKeepsTheOldTarget) {
    // A folder in the target's place refuses the move, for root as well.
    const auto target = dir() / "update-pending";
    // Makes "update-pending" a folder with a file in it, which a file cannot be moved over.
    writeFile(target / "inside", "kept");
    try {
        writeFileAtomically(target, "1.5.0");
        FAIL() << "the move succeeded";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), std::system_category());
        EXPECT_NE(failure.code().value(), 0);
        // rfind with position 0 matches only at the start, so this is a prefix test; the system's
        // own text follows and differs between platforms.
        EXPECT_EQ(std::string(failure.what()).rfind("Rename failed", 0), 0u) << failure.what();
    }
    EXPECT_EQ(readFile(target / "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir() / "update-pending.tmp"));
}

TEST_F(AtomicFile, AnUnwritableTemporaryFileReportsTheDestination) {
    // The parent folder is never created, so the temporary file cannot be opened. The message must
    // still name the target, not the ".tmp" path.
    const auto target = dir() / "missing-folder" / "channel.json";
    try {
        writeFileAtomically(target, "{}");
        FAIL() << "the write succeeded";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Cannot write " + target.string());
    }
}

TEST_F(AtomicFile, ReadingAMissingFileNamesIt) {
    const auto path = dir() / "absent";
    try {
        readWholeFile(path);
        FAIL() << "the read succeeded";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Cannot read " + path.string());
    }
}

}  // namespace
}  // namespace tl::installer
