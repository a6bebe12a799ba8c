/*
 * Pins down fileSha256 and verifyFile on real files in a temporary folder. Digests of generated
 * bytes are compared with fixed values around the block size, then verifyFile is given files that
 * differ from their manifest entry in one respect at a time. Failures are told apart by their
 * text: a file that cannot be opened, a mismatch, and a size query that fails.
 */
#include "engine/file_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/failure_message.h"
#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::messageOf;

using testing::writeFile;

// Bytes that differ from block to block, so a lost or repeated block changes the digest.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

// The path given here is the manifest's name for the file; verifyFile gets the place on disk
// separately.
ManifestFile entryFor(const std::string& path, std::uint64_t size, const std::string& sha256) {
    ManifestFile entry;
    entry.path = path;
    entry.size = size;
    entry.sha256 = sha256;
    return entry;
}

class FileDigest : public testing::TempDirTest {};

struct DigestCase {
    const char* name;
    std::size_t size;
    const char* sha256;
};

// The block size is 65536: one block exactly, and one block and a single byte more.
const DigestCase kDigestCases[] = {
    {"empty", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one byte", 1, "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
    {"one block", 65536, "510b126e1d4ced49107fe4ab03ee54cb1c8e4caf6064e1dd29c48d4a3e74c38b"},
    {"one block and a byte", 65537,
     "ad8b370d36508e55e3c9cd44667a6e36e35955d0ff9f8fe59805bb18c2db5dd8"},
};

TEST_F(FileDigest, MatchesTheStandardSha256InLowerCase) {
    for (const auto& test : kDigestCases) {
        SCOPED_TRACE(test.name);
        const auto path = dir() / test.name;
        writeFile(path, patternBytes(test.size));
        const std::string digest = fileSha256(path);
        EXPECT_EQ(digest, test.sha256);
        // Case matters beyond looks: verifyFile compares digests as text, so an upper-case digest
        // would count as a mismatch.
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST_F(FileDigest, AMissingFileCannotBeOpened) {
    const auto path = dir() / "absent.bin";
    EXPECT_EQ(messageOf([&] { fileSha256(path); }),
              "Cannot open file for hashing: " + path.string());
}

struct VerifyCase {
    const char* name;
    std::string content;
    std::uint64_t size;
    std::string sha256;
    bool matches;
};

// The bad cases share one message, so a caller cannot tell from it whether the size or the digest
// was wrong.
TEST_F(FileDigest, VerifyComparesSizeThenDigest) {
    const std::string content = patternBytes(70000);
    writeFile(dir() / "probe", content);
    // The expected digest comes from fileSha256 itself; its correctness is covered by the fixed
    // values of the digest test.
    const std::string actual = fileSha256(dir() / "probe");
    std::string upper = actual;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string oneByteChanged = content;
    // Flipping the lowest bit always gives a different byte and leaves the size at 70000, so only
    // the digest can reveal the change.
    oneByteChanged[40000] ^= 1;

    const VerifyCase cases[] = {
        {"identical", content, 70000, actual, true},
        {"same size, one byte differs", oneByteChanged, 70000, actual, false},
        {"one byte longer", content + "x", 70000, actual, false},
        {"one byte shorter", content.substr(1), 70000, actual, false},
        {"digest in upper case", content, 70000, upper, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // All cases reuse one file, so each write has to replace the whole content of the one
        // before.
        const auto path = dir() / "file.bin";
        writeFile(path, test.content);
        const auto entry = entryFor("data/file.bin", test.size, test.sha256);
        if (test.matches) {
            EXPECT_NO_THROW(verifyFile(path, entry));
        } else {
            // The message carries the entry's path, data/file.bin, and not the path in the
            // temporary folder.
            EXPECT_EQ(messageOf([&] { verifyFile(path, entry); }),
                      "File hash or size mismatch: data/file.bin");
        }
    }
}

TEST_F(FileDigest, VerifyingAMissingFileIsAFileSizeError) {
    const auto path = dir() / "absent.bin";
    try {
        // Size 0 and the digest of no bytes describe an empty file exactly, so a missing file
        // treated as empty would pass here.
        verifyFile(path, entryFor("absent.bin", 0, kDigestCases[0].sha256));
        FAIL() << "a missing file verified";
    } catch (const std::filesystem::filesystem_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(failure.path1(), path);
        // The name of the failing call in the text shows that the size is asked for before the
        // file is opened for hashing.
        EXPECT_NE(std::string(failure.what()).find("file_size"), std::string::npos)
            << failure.what();
    }
}

}  // namespace
}  // namespace tl::installer
