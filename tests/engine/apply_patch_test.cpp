/*
 * Applies Zstandard patches to a base file on disk and checks the resulting bytes, the returned
 * digest and the failures. The file tests start from the fixture's base file, write a patch built
 * in memory from base_ and content_, and hand the paths and the expected size to applyZstdPatch,
 * whose failures arrive as exceptions. The split of a large patch into segments is checked on bare
 * numbers first. segmentedPatch then builds its frames from that same split, so the maker and the
 * reader of a patch must agree on the segment size.
 */
#include "engine/apply_patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    // content_ is derived from base_, so base_ has to stay declared first: members are initialised
    // in declaration order, whatever this list says.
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
    // Checks the test's own input: a frame that held the whole content would also apply, and would
    // prove nothing about the use of the base.
    EXPECT_LT(patch.size(), 5'000u) << "the patch does not refer to its base";
    writeFile(patchPath(), patch);
    writeFile(resultPath(), std::string(900'000, 'x'));  // longer than the result: replaced
    EXPECT_EQ(applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size()),
              sha256Of(content_));
    // EXPECT_TRUE on the comparison keeps hundreds of kilobytes of content out of the failure
    // output.
    EXPECT_TRUE(readFile(resultPath()) == content_);
    EXPECT_TRUE(readFile(basePath()) == base_);
}

TEST_F(ApplyPatch, AFileThatHeldTheResultsNameIsReplacedNotWrittenThrough) {
    // The staging folder could hold a link to the active version's file under the same name.
    writeFile(patchPath(), zstdPatch(base_, content_));
    // Both names now lead to the same data, so truncating or writing the result in place would
    // destroy the base while it is being read.
    std::filesystem::create_hard_link(basePath(), resultPath());
    applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size());
    EXPECT_TRUE(readFile(resultPath()) == content_);
    EXPECT_TRUE(readFile(basePath()) == base_);
}

TEST_F(ApplyPatch, ABadPatchFailsWithoutWritingPastTheSize) {
    const std::string patch = zstdPatch(base_, content_);
    std::string corrupted = patch;
    corrupted[corrupted.size() / 2] ^= 0x21;
    // Same size as the real base, so only its bytes can give the mismatch away.
    const std::string otherBase = mixedContent(base_.size(), 99);
    const struct {
        const char* name;
        std::string patch;
        std::uint64_t expectedSize;
        // Empty where the wording depends on which check meets the damage first; then only the
        // prefix is compared. A frame that ends one byte short of the expected size gives the same
        // message as a patch cut short.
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
            // rfind with position 0 can match only at the start, which makes it a test for the
            // prefix.
            EXPECT_EQ(message.rfind("Corrupt patch: ", 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // file_size throws when there is no file, so a result must exist even after a failure,
        // though no longer than the caller allowed.
        EXPECT_LE(std::filesystem::file_size(resultPath()), c.expectedSize);
    }
}

// A patch in segments, as the publisher makes it for a base and a file beyond one window.
std::string segmentedPatch(const std::string& base, const std::string& content,
                           std::uint64_t segment) {
    std::string patch;
    // Each frame sees only its own slice of the base. A slice may be empty when the output
    // outgrows the base; substr accepts a start equal to the size.
    for (const auto& part : patchSegments(segment, base.size(), content.size())) {
        patch += zstdPatch(base.substr(part.baseBegin, part.baseEnd - part.baseBegin),
                           content.substr(part.outputBegin, part.outputEnd - part.outputBegin));
    }
    return patch;
}

TEST(PatchSegments, OneFrameWithinTheWindowAndHalfASegmentEitherSideBeyondIt) {
    const std::uint64_t GiB = std::uint64_t{1} << 30, MiB = std::uint64_t{1} << 20;
    // 0 stands for a single frame over everything, as the first case below shows; one byte more
    // switches to segments.
    EXPECT_EQ(patchSegmentSize(GiB, GiB), 0u);
    EXPECT_EQ(patchSegmentSize(GiB, GiB + 1), 512 * MiB);
    EXPECT_EQ(patchSegmentSize(4 * GiB, 4 * GiB), 512 * MiB);

    using S = PatchSegment;
    // With segments of 100, output 100 to 200 gets base 50 to 250: half a segment more on either
    // side. Both ends are clamped to the base, so with a base of 120 the output from 200 on gets
    // the empty range 120 to 120. An empty output still yields one segment, and an exact multiple
    // such as 200 yields no empty one at the end.
    const struct {
        std::uint64_t segment, base, output;
        std::vector<PatchSegment> expected;
    } cases[] = {
        {0, 700, 900, {S{0, 700, 0, 900}}},
        {100, 1000, 250, {S{0, 150, 0, 100}, S{50, 250, 100, 200}, S{150, 300, 200, 250}}},
        {100, 120, 300, {S{0, 120, 0, 100}, S{50, 120, 100, 200}, S{120, 120, 200, 300}}},
        {100, 1000, 0, {S{0, 50, 0, 0}}},
        {100, 1000, 200, {S{0, 150, 0, 100}, S{50, 250, 100, 200}}},
    };
    for (const auto& c : cases) {
        const auto segments = patchSegments(c.segment, c.base, c.output);
        // Stops here on a mismatch, since the loop indexes both lists by the same i.
        ASSERT_EQ(segments.size(), c.expected.size()) << c.segment << " " << c.output;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].baseBegin, c.expected[i].baseBegin) << i;
            EXPECT_EQ(segments[i].baseEnd, c.expected[i].baseEnd) << i;
            EXPECT_EQ(segments[i].outputBegin, c.expected[i].outputBegin) << i;
            EXPECT_EQ(segments[i].outputEnd, c.expected[i].outputEnd) << i;
        }
    }
}

TEST_F(ApplyPatch, APatchInSegmentsMakesTheFileFrameByFrame) {
    constexpr std::uint64_t kSegment = 64 << 10;
    const std::string patch = segmentedPatch(base_, content_, kSegment);
    EXPECT_LT(patch.size(), 10'000u) << "the segments do not refer to their bases";
    writeFile(patchPath(), patch);
    EXPECT_EQ(applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size(), kSegment),
              sha256Of(content_));
    EXPECT_EQ(readFile(resultPath()), content_);

    // Read with the wrong layout, a frame refers to the wrong part of the base or does not
    // fit its segment: refused, never a wrong file.
    const struct {
        std::string name;
        std::string patch;
        // The size the reader assumes. References count back from the end of the base slice: the
        // first frame was made with a slice ending at 98,304 (65,536 + 32,768), but doubled
        // segments end it at 196,608, so the references land on other bytes and the checksum
        // catches it. In the last case five whole frames restore 327,680 bytes, so the patch stops
        // cleanly between frames yet short of the result.
        std::uint64_t segment;
        std::string expected;
    } cases[] = {
        {"read as one frame", patch, 0, "Corrupt patch: Restored data doesn't match checksum"},
        {"other segments", patch, kSegment * 2,
         "Corrupt patch: Restored data doesn't match checksum"},
        {"one frame read as segments", zstdPatch(base_, content_), kSegment,
         "Corrupt patch: Destination buffer is too small"},
        {"the last frame missing",
         segmentedPatch(base_, content_.substr(0, 5 * kSegment), kSegment), kSegment,
         "Patch is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(patchPath(), c.patch);
        EXPECT_EQ(messageOf([&] {
                      applyZstdPatch(patchPath(), basePath(), resultPath(), content_.size(),
                                     c.segment);
                  }),
                  c.expected);
    }
}

TEST_F(ApplyPatch, MissingFilesAreReported) {
    writeFile(patchPath(), zstdPatch(base_, content_));
    EXPECT_EQ(messageOf([&] {
                  applyZstdPatch(dir() / "absent", basePath(), resultPath(), content_.size());
              }),
              "Could not open the patch: " + (dir() / "absent").string());
    try {
        applyZstdPatch(patchPath(), dir() / "absent", resultPath(), content_.size());
        // Without this the test would pass if no exception came.
        FAIL() << "applied without a base";
    } catch (const std::system_error& error) {
        // The code is compared as a portable condition, and the text only in part, because the
        // system supplies the rest of the wording.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("Open file for mapping"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace tl::installer
