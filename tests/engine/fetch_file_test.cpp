/*
 * Drives fetchFile against a scripted HTTP server and judges it by two outcomes: what lies on disk
 * afterwards and which blob addresses were asked for, in which order. The fixture holds one file's
 * content, its compressed frame and its manifest entry; a test adjusts the entry, scripts answers,
 * then fetches. The expected order of preference is a local copy, a patch from the active file,
 * the compressed blob, then the raw blob, and a failed step moves on to the next without printing
 * anything. The server's request log grows over a whole test, so tests that loop over cases
 * compare only the part added by the current case.
 */
#include "engine/fetch_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/release_client.h"
#include "platform/sha256.h"
#include "support/digest.h"
#include "support/failure_message.h"
#include "support/manifest_entry.h"
#include "support/platform_samples.h"
#include "support/scripted_http_server.h"
#include "support/scripted_release.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using testing::messageOf;
using testing::mixedContent;
using testing::readFile;
using testing::Response;
using testing::ScriptedHttpServer;
using testing::writeFile;
using testing::zstdFrame;
using testing::zstdPatch;

// One file of a build served by a scripted release server; the requests it receives show
// which route a fetch took.
class FetchFile : public testing::ScriptedReleaseTest {
  protected:
    // The frame and the entry are computed from content_, which works because content_ is declared
    // ahead of both; members are initialised in declaration order, whatever the order written
    // here.
    FetchFile()
        : content_(mixedContent(300'000)),
          frame_(zstdFrame(content_)),
          entry_(testing::manifestEntry("bin/node.exe", content_)) {
        // The addresses and paths are derived once, from the digest of the first content. A test
        // that replaces entry_ has to build its own target, as the small-candidate test does.
        rawTarget_ = "/blobs/" + entry_.sha256;
        packedTarget_ = rawTarget_ + ".zst";
        destination_ = root() / "versions" / ".staging" / "bin" / "node.exe";
        partial_ = root() / "downloads" / (entry_.sha256 + ".partial");
    }

    // Builds a new client for each call and reads entry_ at that moment, so a test may change the
    // entry between two fetches. The default empty path stands for having no local candidate.
    void fetch(const std::filesystem::path& reuseFrom = {}) {
        ReleaseClient client = clientOf(server_);
        fetchFile(client, entry_, destination_, reuseFrom);
    }

    // Compares with the current content_, so a test that swaps the content must do so before
    // calling this. The bytes are compared inside EXPECT_TRUE because EXPECT_EQ would print both
    // 300,000-byte strings on a failure.
    void expectInstalled() {
        EXPECT_TRUE(readFile(destination_) == content_) << "the destination differs from the file";
        EXPECT_EQ(std::filesystem::status(destination_).permissions() & std::filesystem::perms::all,
                  testing::installedProgramPermissions());
        EXPECT_FALSE(std::filesystem::exists(partial_));
    }

    ScriptedHttpServer server_;
    // Keep this ahead of frame_ and entry_: their initialisers read it.
    std::string content_;
    std::string frame_;
    ManifestFile entry_;
    std::string rawTarget_, packedTarget_;
    std::filesystem::path destination_, partial_;
};

TEST_F(FetchFile, AnIdenticalFileIsCopiedWithoutAnyRequest) {
    const auto active = dir() / "root" / "versions" / "1.0.0" / "bin" / "node.exe";
    writeFile(active, content_);
    // The copy has to replace what is already there, not skip the work because the destination
    // exists.
    writeFile(destination_, "an earlier, different file");
    fetch(active);
    expectInstalled();
    EXPECT_TRUE(server_.targets().empty());
}

// Small files are read once for the digest and the copy; around that size, and with a file
// already in the way, every copy is the active file exactly and makes no request.
TEST_F(FetchFile, IdenticalFilesOfEverySizeAreCopiedExactly) {
    const auto active = dir() / "root" / "versions" / "1.0.0" / "bin" / "node.exe";
    // The last three sizes lie one byte below, exactly at and one byte above 64 KiB, and zero
    // covers a file whose digest is taken over no bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535},
                                   std::size_t{65'536}, std::size_t{65'537}}) {
        for (const bool inTheWay : {false, true}) {
            SCOPED_TRACE(std::to_string(size) +
                         (inTheWay ? " bytes, a file in the way" : " bytes"));
            content_ = mixedContent(size);
            entry_ = testing::manifestEntry("bin/node.exe", content_);
            writeFile(active, content_);
            // The previous round left its result here, so without this the round with nothing in
            // the way would start with a file. Removing a path that does not exist is not an
            // error, which lets the first round pass.
            std::filesystem::remove(destination_);
            if (inTheWay)
                writeFile(destination_, "an earlier, different file");
            fetch(active);
            expectInstalled();
            EXPECT_TRUE(readFile(active) == content_) << "the active file changed";
        }
    }
    // Checked once for all ten fetches, five sizes with and without a file in the way, since the
    // log is never cleared.
    EXPECT_TRUE(server_.targets().empty());
}

// A small candidate of the right size but other bytes is read whole and still not copied.
TEST_F(FetchFile, ASmallCandidateWithOtherBytesIsDownloaded) {
    content_ = mixedContent(40'000);
    entry_ = testing::manifestEntry("bin/node.exe", content_);
    std::string other = content_;
    // Index 39,999 is the last byte of 40,000, so a comparison that stopped early would take the
    // candidate for the same file.
    other[39'999] ^= 1;
    const auto active = dir() / "root" / "versions" / "1.0.0" / "bin" / "node.exe";
    writeFile(active, other);
    const std::string target = "/blobs/" + entry_.sha256;
    server_.route(target, Response::ok(content_));
    fetch(active);
    EXPECT_TRUE(readFile(destination_) == content_);
    EXPECT_EQ(server_.targets(), std::vector<std::string>{target});
}

TEST_F(FetchFile, ACandidateThatIsNotTheSameFileIsDownloaded) {
    std::string sameSizeOtherContent = content_;
    // Flipping one bit keeps the length at 300,000, so the size alone cannot rule this candidate
    // out and the digest has to.
    sameSizeOtherContent[1234] ^= 1;
    struct Case {
        const char* name;
        // Runs inside the loop, so each candidate is created just before the fetch that uses it.
        std::function<std::filesystem::path()> prepare;  // returns reuseFrom
    };
    const Case cases[] = {
        {"no candidate", [] { return std::filesystem::path(); }},
        {"candidate missing", [&] { return dir() / "absent.exe"; }},
        {"candidate is a folder",
         [&] {
             std::filesystem::create_directories(dir() / "folder.exe");
             return dir() / "folder.exe";
         }},
        {"candidate of another size",
         [&] {
             writeFile(dir() / "longer.exe", content_ + "!");
             return dir() / "longer.exe";
         }},
        {"candidate of the same size, other digest",
         [&] {
             writeFile(dir() / "changed.exe", sameSizeOtherContent);
             return dir() / "changed.exe";
         }},
    };
    server_.route(rawTarget_, Response::ok(content_));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Marks where this case's requests begin in the log; the slice taken after the fetch must
        // hold exactly one raw request.
        const std::size_t before = server_.requests().size();
        fetch(test.prepare());
        expectInstalled();
        const auto all = server_.targets();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
                  std::vector<std::string>{rawTarget_});
    }
}

// A blob never changes under its address: any cache may answer for it.
TEST_F(FetchFile, BlobRequestsLeaveCachesAlone) {
    // A nonzero packedSize announces a compressed form, and its 404 sends the fetch on to the raw
    // blob, so one fetch yields a request of both kinds.
    entry_.packedSize = frame_.size();
    server_.route(packedTarget_, Response::answer(404));
    server_.route(rawTarget_, Response::ok(content_));
    fetch();
    const auto requests = server_.requests();
    // Without this count the loop below would also pass on an empty list, having checked nothing.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_FALSE(request.header("Cache-Control")) << request.target;
}

TEST_F(FetchFile, ACompressedBlobIsPreferredWhenPublished) {
    entry_.packedSize = frame_.size();
    server_.route(packedTarget_, Response::ok(frame_));
    // The raw blob is available too, so the single packed target expected at the end shows a
    // preference and not a lack of choice.
    server_.route(rawTarget_, Response::ok(content_));
    writeFile(destination_, std::string(500'000, 'x'));  // longer than the file: truncated
    fetch();
    expectInstalled();
    EXPECT_EQ(server_.targets(), std::vector<std::string>{packedTarget_});
}

TEST_F(FetchFile, ABadCompressedBlobFallsBackSilentlyToTheRawOne) {
    std::string corrupted = frame_;
    // The flipped bit leaves the length unchanged, so the size check passes and the damage has to
    // be noticed later.
    corrupted[corrupted.size() / 2] ^= 0x40;
    std::string otherContent = content_;
    otherContent[0] ^= 1;
    struct Case {
        const char* name;
        Response packed;
        std::uint64_t packedSize;  // 0: the frame's own size
    };
    // The truncated frame is four bytes short and announces that shorter size, so its length
    // agrees with the entry and only the incomplete frame gives it away.
    const Case cases[] = {
        {"not found", Response::answer(404), 0},
        {"packed size differs", Response::ok(frame_ + "extra"), 0},
        {"corrupt data", Response::ok(corrupted), 0},
        {"decompresses to more bytes", Response::ok(zstdFrame(content_ + "more")), 0},
        {"decompresses to fewer bytes", Response::ok(zstdFrame(content_.substr(1))), 0},
        {"decompresses to other content", Response::ok(zstdFrame(otherContent)), 0},
        {"truncated frame", Response::ok(frame_.substr(0, frame_.size() - 4)), frame_.size() - 4},
    };
    server_.route(rawTarget_, Response::ok(content_));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        entry_.packedSize = test.packedSize != 0 ? test.packedSize : frame_.size();
        server_.route(packedTarget_, Response(test.packed));
        const std::size_t before = server_.requests().size();

        ::testing::internal::CaptureStdout();
        fetch();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

        expectInstalled();
        const auto all = server_.targets();
        // The exact list also shows that a bad packed blob is asked for once, not retried, before
        // the raw one.
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
                  (std::vector<std::string>{packedTarget_, rawTarget_}));
    }
}

// The active version holds an earlier form of the file; the entry lists a patch from it.
class FetchPatchedFile : public FetchFile {
  protected:
    // Puts the base on disk as the active file and answers the compressed and raw routes, so a
    // fetch that leaves the patch route succeeds and shows up in the log. The patch address is
    // left unanswered; each test that wants a patch scripts it.
    FetchPatchedFile()
        : base_(testing::slightlyChanged(content_)),
          patch_(zstdPatch(base_, content_)),
          basePath_(root() / "versions" / "1.0.0" / "bin" / "node.exe") {
        writeFile(basePath_, base_);
        baseSha256_ = testing::sha256Of(base_);
        patchTarget_ = rawTarget_ + ".from-" + baseSha256_ + ".zst";
        entry_.packedSize = frame_.size();
        // The first patch names a digest of 64 e's that does not belong to the active file. The
        // right one comes second, so it must be chosen by the active file's digest and not by
        // position.
        entry_.patches = {{std::string(64, 'e'), 999}, {baseSha256_, patch_.size()}};
        server_.route(packedTarget_, Response::ok(frame_));
        server_.route(rawTarget_, Response::ok(content_));
    }

    std::string base_, patch_, baseSha256_, patchTarget_;
    std::filesystem::path basePath_;
};

TEST_F(FetchPatchedFile, APatchFromTheActiveFileIsPreferred) {
    // A patch that made no use of its base would be about as large as the plain frame. For a frame
    // of 100,000 bytes, this demands a patch below 10,000.
    ASSERT_LT(patch_.size() * 10, frame_.size()) << "the patch does not refer to its base";
    server_.route(patchTarget_, Response::ok(patch_));
    writeFile(destination_, std::string(500'000, 'x'));
    ::testing::internal::CaptureStdout();
    fetch(basePath_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    expectInstalled();
    EXPECT_EQ(server_.targets(), std::vector<std::string>{patchTarget_});
    // The patch is applied from the active file, which must come out of it untouched.
    EXPECT_TRUE(readFile(basePath_) == base_);
}

TEST_F(FetchPatchedFile, AnIdenticalActiveFileIsStillCopied) {
    // The active file now equals the wanted one while the entry still lists patches and a packed
    // size, so the local copy has to win over both.
    writeFile(basePath_, content_);
    fetch(basePath_);
    expectInstalled();
    EXPECT_TRUE(server_.targets().empty());
}

TEST_F(FetchPatchedFile, AnActiveFileThatIsNotTheBaseTakesTheCompressedRoute) {
    std::string edited = base_;
    // Same length as the base but another digest, so no listed patch applies.
    edited[4321] ^= 1;
    const struct {
        const char* name;
        std::string active;
    } cases[] = {
        {"edited in place", edited},
        {"grown", base_ + "local addition"},
        {"empty", ""},
    };
    // The patch could be downloaded, so its absence from the log means the fetch ruled it out from
    // the active file's digest before asking.
    server_.route(patchTarget_, Response::ok(patch_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(basePath_, c.active);
        const std::size_t before = server_.requests().size();
        fetch(basePath_);
        expectInstalled();
        const auto all = server_.targets();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
                  std::vector<std::string>{packedTarget_});
    }
}

TEST_F(FetchPatchedFile, ABadPatchFallsBackSilently) {
    std::string corrupted = patch_;
    corrupted[corrupted.size() / 2] ^= 0x40;
    std::string otherContent = content_;
    otherContent[10] ^= 1;
    const std::string otherPatch = zstdPatch(base_, otherContent);
    // Served under the address of the patch from base_, though it was made against different
    // bytes.
    const std::string fromOtherBase = zstdPatch(mixedContent(300'000, 1), content_);
    const std::string longer = zstdPatch(base_, content_ + "more");
    // Apart from the missing patch and the one with an added byte, packedSize equals the length
    // served. Those cases therefore get past the length check and must fail while the patch is
    // applied or when the result is verified.
    const struct {
        const char* name;
        std::string patch;  // empty: not found
        std::uint64_t packedSize;
    } cases[] = {
        {"not found", "", patch_.size()},
        {"size differs from packedSize", patch_ + "x", patch_.size()},
        {"corrupt", corrupted, corrupted.size()},
        {"made from another base", fromOtherBase, fromOtherBase.size()},
        {"makes other content", otherPatch, otherPatch.size()},
        {"makes a longer file", longer, longer.size()},
        {"cut short", patch_.substr(0, patch_.size() - 3), patch_.size() - 3},
    };
    // With packedSize at 0 the entry offers no compressed form, so the step after a failed patch
    // is the raw blob; otherwise it is the compressed one. Each of the seven bad patches is tried
    // with both.
    for (const bool compressed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (compressed ? ", compressed form next" : ", raw blob next"));
            entry_.packedSize = compressed ? frame_.size() : 0;
            // The last entry is the patch that matches the active file; the first one stays as it
            // was.
            entry_.patches.back().packedSize = c.packedSize;
            server_.route(patchTarget_,
                          c.patch.empty() ? Response::answer(404) : Response::ok(c.patch));
            const std::size_t before = server_.requests().size();

            ::testing::internal::CaptureStdout();
            fetch(basePath_);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

            expectInstalled();
            const auto all = server_.targets();
            EXPECT_EQ(
                std::vector<std::string>(all.begin() + before, all.end()),
                (std::vector<std::string>{patchTarget_, compressed ? packedTarget_ : rawTarget_}));
            // A patch that fails midway must not have altered the base it read from.
            EXPECT_TRUE(readFile(basePath_) == base_);
        }
    }
}

TEST_F(FetchFile, AWrongRawBlobFailsWithTheReleasePath) {
    std::string otherContent = content_;
    // Same size, other digest: only the hash can tell this blob from the right one.
    otherContent[100] ^= 1;
    server_.route(rawTarget_, Response::ok(otherContent));
    EXPECT_EQ(messageOf([&] { fetch(); }), "File hash or size mismatch: bin/node.exe");
    // The caller must not find a wrong file at the destination after the error.
    EXPECT_FALSE(std::filesystem::exists(destination_));
    EXPECT_EQ(server_.targets(), std::vector<std::string>{rawTarget_});
}

// A blob longer than the manifest says is refused before more than the file's size is
// written, with or without a length; a longer packed blob only means the raw one is fetched.
TEST_F(FetchFile, ABlobLongerThanTheManifestSaysIsCutOffAtItsSize) {
    // 300,000 bytes of the right file followed by 8 × 1,048,576 more, far beyond what one read
    // would deliver, so an unbounded write would show in the partial file's size.
    const std::string longer = content_ + std::string(8 << 20, 'x');
    struct Case {
        const char* name;
        Response answer;
    };
    // With a length the excess can be known from the headers; without one it shows only once the
    // body runs past the manifest's size.
    const Case cases[] = {
        {"with its length", Response::ok(longer)},
        {"without a length", Response::ok(longer).withoutLength()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route(rawTarget_, c.answer);
        EXPECT_EQ(messageOf([&] { fetch(); }), "File hash or size mismatch: bin/node.exe");
        EXPECT_FALSE(std::filesystem::exists(destination_));
        // A refusal may come before anything is written, so the partial file need not exist; if it
        // does, it may hold at most 300,000 bytes.
        if (std::filesystem::exists(partial_)) {
            EXPECT_LE(std::filesystem::file_size(partial_), entry_.size);
        }
    }

    entry_.packedSize = frame_.size();
    server_.route(packedTarget_, Response::ok(frame_ + std::string(8 << 20, 'x')).withoutLength());
    server_.route(rawTarget_, Response::ok(content_));
    fetch();
    expectInstalled();
}

TEST_F(FetchFile, WhenBothRoutesFailTheRawRoutesErrorIsReported) {
    entry_.packedSize = frame_.size();
    std::string otherContent = content_;
    otherContent[100] ^= 1;
    server_.route(packedTarget_, Response::ok(frame_ + "extra"));  // "Packed size mismatch"
    server_.route(rawTarget_, Response::ok(otherContent));
    // The packed failure came first but is dropped, since the raw route was still to be tried and
    // its outcome decides.
    EXPECT_EQ(messageOf([&] { fetch(); }), "File hash or size mismatch: bin/node.exe");
    EXPECT_FALSE(std::filesystem::exists(destination_));
    EXPECT_EQ(server_.targets(), (std::vector<std::string>{packedTarget_, rawTarget_}));
}

TEST_F(FetchFile, ALeftoverPartialFileIsNeverResumed) {
    // The first bytes are right: resuming it would give the right size and a wrong file.
    writeFile(partial_, content_.substr(0, 1000) + "garbage from a crashed run");
    // No .resume note lies beside the partial file, so the fetch starts from zero and this full
    // answer replaces both the 1,000 good bytes and the garbage.
    server_.route(rawTarget_, Response::ok(content_));
    fetch();
    expectInstalled();
}

// Each case blocks one path the fetch needs and expects the exception to carry both the failed
// operation and that path, so the user can be told which folder is at fault.
TEST_F(FetchFile, FolderFailuresAreFileSystemErrors) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string operation;
        std::filesystem::path path;
    };
    // The first two put a plain file where a folder has to be. The third makes the partial path a
    // folder with something in it, which a non-recursive remove refuses to delete.
    const Case cases[] = {
        {"parent of the destination is a file",
         [&] { writeFile(destination_.parent_path(), "a file"); }, "create_directories",
         destination_.parent_path()},
        {"downloads is a file", [&] { writeFile(root() / "downloads", "a file"); },
         "create_directories", root() / "downloads"},
        {"the stale partial cannot be deleted", [&] { writeFile(partial_ / "inside", "x"); },
         "remove", partial_},
    };
    server_.route(rawTarget_, Response::ok(content_));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the obstacle of the previous case, which would otherwise fail the fetch before
        // the new one is reached.
        std::filesystem::remove_all(root());
        test.prepare();
        try {
            fetch();
            // Returns from the test at once, so the remaining cases are not run after an
            // unexpected success.
            FAIL() << "the fetch succeeded";
        } catch (const std::filesystem::filesystem_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(test.operation), std::string::npos)
                << failure.what();
            EXPECT_EQ(failure.path1(), test.path);
        }
    }
    // The raw blob was on offer throughout, so an empty log shows that the folders are prepared
    // before the server is asked.
    EXPECT_TRUE(server_.targets().empty());
}

}  // namespace
}  // namespace tl::installer
