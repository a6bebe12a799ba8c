#include "engine/apply_patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/digest.h"
#include "support/failure_message.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using testing::messageOf;
using testing::mixedContent;
using testing::readFile;
using testing::sha256Of;
using testing::slightlyChanged;
using testing::writeFile;
using testing::zstdPatch;

class ApplyPatch : public testing::TempDirTest {
  protected:
    ApplyPatch() : base_(mixedContent(400'000)), content_(slightlyChanged(base_)) {
        writeFile(basePath(), base_);
    }
    std::filesystem::path basePath() const { return dir() / "base"; }
    std::filesystem::path patchPath() const { return dir() / "patch"; }
    std::filesystem::path resultPath() const { return dir() / "result"; }

    std::string base_, content_;
};

TEST_F(ApplyPatch, MakesTheFileFromItsBaseAndReturnsItsDigest) {
    const std::string patch = zstdPatch(base_, content_);
    EXPECT_LT(patch.size(), 5'000u) << "the patch does not refer to its base";
    writeFile(patchPath(), patch);
    writeFile(resultPath(), std::string(900'000, 'x'));  // longer than the result: replaced
    EXPECT_EQ(applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size()),
              sha256Of(content_));
    EXPECT_TRUE(readFile(resultPath()) == content_);
    EXPECT_TRUE(readFile(basePath()) == base_);
}

TEST_F(ApplyPatch, AFileThatHeldTheResultsNameIsReplacedNotWrittenThrough) {
    // The staging folder could hold a link to the active version's file under the same name.
    writeFile(patchPath(), zstdPatch(base_, content_));
    std::filesystem::create_hard_link(basePath(), resultPath());
    applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size());
    EXPECT_TRUE(readFile(resultPath()) == content_);
    EXPECT_TRUE(readFile(basePath()) == base_);
}

TEST_F(ApplyPatch, ABadPatchFailsWithoutWritingPastTheSize) {
    const std::string patch = zstdPatch(base_, content_);
    std::string corrupted = patch;
    corrupted[corrupted.size() / 2] ^= 0x21;
    const std::string otherBase = mixedContent(base_.size(), 99);
    const struct {
        const char* name;
        std::string patch;
        std::uint64_t expectedSize;
        std::string message;
    } cases[] = {
        {"empty", "", content_.size(), "Patch is incomplete"},
        {"cut short", patch.substr(0, patch.size() - 5), content_.size(), "Patch is incomplete"},
        {"corrupt", corrupted, content_.size(), ""},
        {"made from another base", zstdPatch(otherBase, content_), content_.size(), ""},
        {"result larger than the entry", patch, content_.size() - 1,
         "Corrupt patch: Destination buffer is too small"},
        {"result smaller than the entry", patch, content_.size() + 1, "Patch is incomplete"},
        {"data after the frame", patch + patch, content_.size(), "Patch has data after its frame"},
        {"not Zstandard at all", "plain text, not a frame", content_.size(),
         "Corrupt patch: Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(patchPath(), c.patch);
        const std::string message = messageOf(
            [&] { applyZstdPatch(patchPath(), basePath(), resultPath(), c.expectedSize); });
        if (c.message.empty()) {
            EXPECT_EQ(message.rfind("Corrupt patch: ", 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_LE(std::filesystem::file_size(resultPath()), c.expectedSize);
    }
}

TEST_F(ApplyPatch, MissingFilesAreReported) {
    writeFile(patchPath(), zstdPatch(base_, content_));
    EXPECT_EQ(messageOf([&] {
                  applyZstdPatch(dir() / "absent", basePath(), resultPath(), content_.size());
              }),
              "Could not open the patch");
    try {
        applyZstdPatch(patchPath(), dir() / "absent", resultPath(), content_.size());
        FAIL() << "applied without a base";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("Open file for mapping"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace tl::installer
