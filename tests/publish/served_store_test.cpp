/*
 * Serves a published store through nginx and reads it back the way an installation does. The first
 * test walks the addresses by hand with curl: the index gives the version, the channel's manifest
 * gives the hashes, and the hashes give the blobs and packed copies. The second leaves the same
 * path to the launcher's engine, from the update check to a complete installed version. Publishing
 * comes before the server starts in both.
 */
#include <gtest/gtest.h>

#include "engine/install_version.h"
#include "engine/release_client.h"
#include "engine/update_check.h"
#include "engine/zstd_decompress.h"
#include "publish/publish_test_support.h"
#include "release/channel_index.h"
#include "release/release_server.h"
#include "release/server_manifest.h"
#include "support/nginx_server.h"
#include "support/test_keys.h"
#include "vocabulary/launch_options.h"

namespace tl::installer::testing {
namespace {

class ServedStore : public PublishTest {
  protected:
    // Fetches an address of the store over HTTP as the launcher asks for it.
    std::string fetch(const NginxServer& server, const std::string& address) {
        // Each call reuses the same file, so the content is read into a string before the next
        // one. The -f option makes curl fail on an HTTP error instead of saving the error page,
        // and the identity encoding asks for the bytes as they are stored.
        const auto file = dir() / "fetched";
        const auto result =
            runChild("/usr/bin/curl", {"-sf", "-H", "Accept-Encoding: identity", "-o",
                                       file.string(), server.url() + address});
        EXPECT_EQ(result.exitCode, 0) << address;
        return readFile(file);
    }
};

TEST_F(ServedStore, APublishedBuildComesBackWholeOverHttp) {
    const std::map<std::string, std::string> files = {
        {"services/hosting/main.mjs", textLines(5000)},
        {"services/hosting/assets/map.bin", randomBytes(200000, 11)},
        {"node.exe", "#!/bin/sh\necho node stand-in\n"},
    };
    makeBuild(build(), files, TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "0.1.4", "live");
    NginxServer server(store());

    const auto index =
        parseChannelIndex(fetch(server, std::string(kChannelIndexAddress)), kTestPublicKey);
    ASSERT_EQ(index.at("live"), "0.1.4");
    const auto manifest =
        parseServerManifest(fetch(server, channelManifestAddress("live")), kTestPublicKey);
    EXPECT_EQ(manifest.version, "0.1.4");

    auto expected = files;
    expected["TellurServer.exe"] = readFile(TELLUR_TEST_LAUNCHER);
    // The manifest keeps the launcher apart from the other files, so it is put in front of them
    // here and added to the expected content above; the two counts then have to agree.
    std::vector<ManifestFile> entries{*manifest.launcher};
    entries.insert(entries.end(), manifest.files.begin(), manifest.files.end());
    ASSERT_EQ(entries.size(), expected.size());
    // Entries without a packed copy skip the second half of the loop. This flag makes sure that at
    // least one entry went through it, as the repetitive text of main.mjs should; otherwise
    // decompression could go untested unnoticed.
    bool sawPacked = false;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(fetch(server, blobAddress(entry.sha256)), expected.at(entry.path));
        if (entry.packedSize == 0)
            continue;
        sawPacked = true;
        const std::string packed = fetch(server, compressedBlobAddress(entry.sha256));
        EXPECT_EQ(packed.size(), entry.packedSize);
        writeFile(dir() / "packed.zst", packed);
        decompressZstdFile(dir() / "packed.zst", dir() / "unpacked", entry.size);
        EXPECT_EQ(readFile(dir() / "unpacked"), expected.at(entry.path));
    }
    EXPECT_TRUE(sawPacked);
}

// The launcher's own engine against nginx: update check, blob download, decompression,
// staging, for a build made by the publisher.
TEST_F(ServedStore, TheLaunchersEngineInstallsAPublishedBuild) {
    const std::map<std::string, std::string> files = {
        {"services/hosting/main.mjs", textLines(4000)},
        {"services/hosting/assets/map.bin", randomBytes(150000, 12)},
        {"node.exe", "#!/bin/sh\necho node stand-in\n"},
    };
    makeBuild(build(), files, TELLUR_TEST_LAUNCHER);
    publish(store(), build(), "0.1.4", "dev");
    // The second publish finds 0.1.4 already in the store with the same content, which is allowed,
    // and only has to release it on the other channel.
    publish(store(), build(), "0.1.4", "live");
    NginxServer server(store());

    for (const std::string channel : {"live", "dev"}) {
        SCOPED_TRACE(channel);
        LaunchOptions options;
        // Each channel gets a root of its own, so the second installation cannot pass on files
        // that the first one left behind.
        options.root = dir() / ("root-" + channel);
        options.server = server.url();
        options.channel = channel;
        std::filesystem::create_directories(options.root);
        ReleaseClient client{options, openHttpSession()};
        const ServerManifest manifest = checkForUpdate(client);
        EXPECT_EQ(manifest.version, "0.1.4");
        installVersion(client, options.root, manifest, std::nullopt);
        const auto version = options.root / "versions/0.1.4";
        for (const auto& [path, content] : files)
            EXPECT_EQ(readFile(version / path), content) << path;
        EXPECT_TRUE(isVersionComplete(manifest, version));
    }
}

}  // namespace
}  // namespace tl::installer::testing
