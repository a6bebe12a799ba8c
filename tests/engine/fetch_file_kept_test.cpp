#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fetch_file.h"
#include "engine/kept_download.h"
#include "engine/release_client.h"
#include "support/failure_message.h"
#include "support/manifest_entry.h"
#include "support/scripted_http_server.h"
#include "support/scripted_release.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace tl::installer {
namespace {

using testing::messageOf;
using testing::readFile;
using testing::Response;
using testing::ScriptedHttpServer;
using testing::writeFile;
using testing::zstdFrame;

const std::string kTag = "\"kept-1\"";

// Bytes that do not compress: a compressed blob of them is as large as they are.
std::string noisyContent(std::size_t size) {
    std::string content(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char& c : content) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    return content;
}

// The whole body announced, `sent` bytes of it, then a close.
Response cutAt(const std::string& body, std::size_t sent) {
    return Response::ok(body.substr(0, sent))
        .with("Content-Length", std::to_string(body.size()))
        .with("ETag", kTag)
        .closing();
}

Response restFrom(const std::string& body, std::size_t from) {
    return Response::answer(206, body.substr(from))
        .with("Content-Range", "bytes " + std::to_string(from) + "-" +
                                   std::to_string(body.size() - 1) + "/" +
                                   std::to_string(body.size()))
        .with("ETag", kTag);
}

// One run after another on one install root; each run ends where the server stops answering.
class KeptDownload : public testing::ScriptedReleaseTest {
  protected:
    KeptDownload() { destination_ = root() / "versions" / ".staging" / "bin" / "node.exe"; }

    static ManifestFile entryFor(const std::string& content, std::uint64_t packedSize = 0) {
        return testing::manifestEntry("bin/node.exe", content, packedSize);
    }

    std::string run(ScriptedHttpServer& server, const ManifestFile& entry) {
        ReleaseClient client = clientOf(server);
        return messageOf([&] { fetchFile(client, entry, destination_, {}); });
    }

    std::filesystem::path downloads() const { return root() / "downloads"; }

    std::filesystem::path destination_;
};

// A run cut at 60 % and then unable to reach the server keeps what arrived; the next run asks
// only for the rest, by the same route, and the file is whole.
TEST_F(KeptDownload, TheNextRunContinuesARunThatFailedByTheSameRoute) {
    const std::string content = noisyContent(6'000'000);
    const std::string frame = zstdFrame(content);
    struct Case {
        const char* name;
        std::uint64_t packedSize;  // 0: the raw route
        std::string body;
        std::string target;
    };
    const ManifestFile raw = entryFor(content);
    const Case cases[] = {
        {"raw", 0, content, "/blobs/" + raw.sha256},
        {"compressed", frame.size(), frame, "/blobs/" + raw.sha256 + ".zst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        const ManifestFile entry = entryFor(content, c.packedSize);
        const std::size_t cut = c.body.size() * 6 / 10;
        {
            ScriptedHttpServer failing;
            failing.enqueue(cutAt(c.body, cut));
            failing.enqueue(Response::drop());
            EXPECT_NE(run(failing, entry), "(no failure)");
            for (const auto& request : failing.requests())
                EXPECT_EQ(request.target, c.target) << "no other route";
        }
        EXPECT_TRUE(std::filesystem::exists(downloads() / (entry.sha256 + ".resume")));

        ScriptedHttpServer next;
        next.route(c.target, restFrom(c.body, cut));
        EXPECT_EQ(run(next, entry), "(no failure)");
        EXPECT_TRUE(readFile(destination_) == content);
        const auto requests = next.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(cut) + "-");
        EXPECT_EQ(requests[0].header("If-Range"), kTag);
        EXPECT_LE(c.body.size() - cut, c.body.size() / 2) << "at most half sent again";
        EXPECT_TRUE(std::filesystem::is_empty(downloads())) << "nothing left behind";
    }
}

// A kept body that the server no longer continues (another validator: a 200), or whose note
// names another route, starts again from zero.
TEST_F(KeptDownload, AKeptBodyThatDoesNotFitStartsAgain) {
    const std::string content = noisyContent(1'000'000);
    const ManifestFile entry = entryFor(content);
    const std::string target = "/blobs/" + entry.sha256;
    {
        ScriptedHttpServer failing;
        failing.enqueue(cutAt(content, 300'000));
        failing.enqueue(Response::drop());
        run(failing, entry);
    }
    ScriptedHttpServer changed;
    changed.route(target, Response::ok(content).with("ETag", "\"other\""));
    EXPECT_EQ(run(changed, entry), "(no failure)");
    EXPECT_TRUE(readFile(destination_) == content);
    ASSERT_EQ(changed.requests().size(), 1u);
    EXPECT_TRUE(changed.requests()[0].header("Range"));

    writeFile(downloads() / (entry.sha256 + ".partial"), content.substr(0, 1000));
    writeKeptDownload(downloads() / (entry.sha256 + ".resume"), {"compressed", kTag});
    ScriptedHttpServer plain;
    plain.route(target, Response::ok(content));
    EXPECT_EQ(run(plain, entry), "(no failure)");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_FALSE(plain.requests()[0].header("Range")) << "a note of another route";
    EXPECT_TRUE(readFile(destination_) == content);
}

// What a failed run kept goes when the next install is of a build without that file.
TEST_F(KeptDownload, NeverOutlivesTheBuildItWasFor) {
    const ManifestFile kept = entryFor("kept file");
    const ManifestFile other = entryFor("another build's file");
    for (const auto& name :
         {kept.sha256 + ".partial", kept.sha256 + ".resume", other.sha256 + ".zst.partial",
          other.sha256 + ".resume", std::string("stray")})
        writeFile(downloads() / name, "x");
    pruneKeptDownloads(downloads(), std::vector<ManifestFile>{kept}, nullptr);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(downloads()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{kept.sha256 + ".partial", kept.sha256 + ".resume"}));
}

}  // namespace
}  // namespace tl::installer
