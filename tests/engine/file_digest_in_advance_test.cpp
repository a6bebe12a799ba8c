/*
 * Builds a FileDigestInAdvance on a path and compares what its matches() says with fileExists
 * followed by fileMatches on the same path and entry. The first test compares verdicts for equal,
 * absent, longer and altered files; the second compares the messages of the exceptions both ways
 * raise.
 */
#include "engine/file_digest_in_advance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/file_digest.h"
#include "platform/file_system.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::messageOf;
using testing::writeFile;

ManifestFile entryFor(std::uint64_t size, const std::string& sha256) {
    ManifestFile entry;
    entry.path = "TellurServer.exe";
    entry.size = size;
    entry.sha256 = sha256;
    return entry;
}

class FileDigestInAdvanceTest : public testing::TempDirTest {};

// Whatever the file, the judgement taken in advance is the one taken on the spot.
TEST_F(FileDigestInAdvanceTest, JudgesAsTheChecksOnTheSpotWould) {
    // Four hash blocks of 65536 bytes and 37856 bytes more, so the digest needs several reads.
    const std::string content(300'000, 'L');
    struct Case {
        const char* name;
        std::string onDisk;  // empty: no file
        ManifestFile entry;
    };
    const Case cases[] = {
        {"the same bytes", content, entryFor(content.size(), testing::sha256Of(content))},
        {"no file", "", entryFor(content.size(), testing::sha256Of(content))},
        {"another size", content + "x", entryFor(content.size(), testing::sha256Of(content))},
        {"the same size, other bytes", std::string(content.size(), 'M'),
         entryFor(content.size(), testing::sha256Of(content))},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto file = dir() / test.name;
        if (!test.onDisk.empty())
            writeFile(file, test.onDisk);
        // Built only after the file is in place, since the object may look at the path from here
        // on.
        FileDigestInAdvance inAdvance(file);
        // The && keeps fileMatches from running on an absent file, so "no file" counts as false
        // here and matches() must give false too, not an exception.
        EXPECT_EQ(inAdvance.matches(test.entry), fileExists(file) && fileMatches(file, test.entry));
    }
}

// A folder in the file's place fails the same way: its size cannot be read.
TEST_F(FileDigestInAdvanceTest, AFailureIsTheOneTheChecksOnTheSpotReport) {
    const auto folder = dir() / "TellurServer.exe";
    std::filesystem::create_directories(folder);
    const ManifestFile entry = entryFor(10, std::string(64, 'a'));
    FileDigestInAdvance inAdvance(folder);
    const std::string onTheSpot =
        messageOf([&] { (void)(fileExists(folder) && fileMatches(folder, entry)); });
    // Without this check two empty messages would compare equal below and the test would pass with
    // no failure raised.
    EXPECT_NE(onTheSpot, "");
    EXPECT_EQ(messageOf([&] { inAdvance.matches(entry); }), onTheSpot);
}

}  // namespace
}  // namespace tl::installer
