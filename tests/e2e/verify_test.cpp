// --verify end to end: the real publisher writes a store, nginx serves it, the real launcher
// installs from it and then checks the root, with and without the release server.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/release_store.h"
#include "support/served_store.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Three files, to which makeBuild is given a launcher to add, hence the four files that an intact
// root reports. The script's text here is replaced by publishVersion before publishing.
const std::map<std::string, std::string> kBuild = {
    {"node.exe", "#!/bin/sh\nexit 0\n"},
    {"services/hosting/main.mjs", "export const version = 1;\n"},
    {"data/world.bin", std::string(300'000, 'w') + "end"},
};

// What nothing listens on: a check that asks the release server fails at once.
constexpr const char* kNoServer = "http://127.0.0.1:1/";

// Installs a build with `--once` and then runs `--verify` on the same root. The server is a
// parameter of verify, so a test can show whether a check needed it: against kNoServer it can
// succeed only from what the root holds.
class VerifyRoot : public ServedStoreTest {
  protected:
    fs::path root() const { return dir() / "root"; }
    // Fixed to 1.0.0, so it names no existing folder once an update has replaced that version.
    fs::path build() const { return root() / "versions" / "1.0.0"; }

    void publishVersion(const std::string& version) {
        const auto folder = dir() / ("build-" + version);
        auto files = kBuild;
        // The version goes into the script, so any two versions differ in at least one file.
        files["services/hosting/main.mjs"] = "// " + version + "\n";
        makeBuild(folder, files, TELLUR_TEST_LAUNCHER);
        publish(store_, folder, version, "live", {"--level", "1"});
    }

    // Returns void because ASSERT_EQ needs that of the function it is used in.
    void installFirst() {
        publishVersion("1.0.0");
        const auto result = once();
        ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    }

    ChildResult once() {
        return runLauncher({"--once", "--root", root().string(), "--server", nginx_.url()});
    }
    ChildResult verify(const std::string& server) {
        return runLauncher({"--verify", "--root", root().string(), "--server", server});
    }

    // Taken before and after a check, to show that verifying changed no file in the root.
    std::map<std::string, std::string> rootSnapshot() const { return folderContents(root()); }
};

TEST_F(VerifyRoot, AnInstallKeepsTheManifestAsReceivedAndAnIntactRootVerifiesOffline) {
    installFirst();
    // The kept copy must match the served document byte for byte, not merely in meaning.
    EXPECT_EQ(readFile(root() / "manifests" / "1.0.0.json"), readFile(store_ / "live/server.json"));

    const auto before = rootSnapshot();
    const auto result = verify(kNoServer);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, line("1.0.0 is as published: 4 files checked."));
    EXPECT_EQ(rootSnapshot(), before);
}

TEST_F(VerifyRoot, EachKindOfDamageIsOneLineAndTheExitCodeSaysSo) {
    installFirst();
    auto world = kBuild.at("data/world.bin");
    // Offset 1234 lies within the run of 300,000 w characters, so the byte surely changes while
    // the size stays 300,003.
    world[1234] = 'x';
    writeFile(build() / "data/world.bin", world);               // same size, one byte
    // The published script is "// 1.0.0" and a newline, 9 bytes, of which 3 remain.
    fs::resize_file(build() / "services/hosting/main.mjs", 3);  // truncated
    fs::remove(build() / "node.exe");                           // deleted
    writeFile(build() / "extra.log", "mine");                   // not part of the build
    auto launcher = readFile(root() / "TellurServer.exe");
    // Flipping the lowest bit always alters the last byte, whatever it was, and keeps the size.
    launcher.back() ^= 1;
    writeFile(root() / "TellurServer.exe", launcher);  // the root's launcher

    const auto before = rootSnapshot();
    const auto result = verify(kNoServer);
    // 2 means the check ran and found differences; the tests where the check itself cannot be done
    // expect 1.
    EXPECT_EQ(result.exitCode, 2);
    // Build files come first in path order, then the root's launcher, then files that do not
    // belong. The total of 5 is world.bin and the launcher as changed, plus one truncated, one
    // missing and one extra.
    EXPECT_EQ(result.output,
              line("Changed: data/world.bin") + line("Missing: node.exe") +
                  line("Truncated: services/hosting/main.mjs") +
                  line("Changed: TellurServer.exe (the launcher in the install root)") +
                  line("Not part of the build: extra.log") +
                  line("1.0.0 differs from what was published: 5 of its files (2 changed, 1 "
                       "truncated, 1 missing, 1 not part of the build)."));
    // Damage is reported and not repaired.
    EXPECT_EQ(rootSnapshot(), before);
}

TEST_F(VerifyRoot, AKeptManifestIsTrustedOnlyWithItsSignature) {
    installFirst();
    const auto kept = root() / "manifests" / "1.0.0.json";
    auto document = readFile(kept);
    // A file of the build made to match a manifest edited to suit it.
    const auto at = document.find("\"size\":");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes and colon is 7 characters long, so the digit lands right after the
    // colon: a size of 27 written there would become 127. The signature was made for the text
    // without it.
    document.insert(at + 7, "1");
    writeFile(kept, document);

    const auto result = verify(kNoServer);
    // An altered manifest ends the check with 1 and not with the 2 of a damaged build, because
    // there is nothing left to compare the files with.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("Error: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("is as published"), std::string::npos) << result.output;
}

TEST_F(VerifyRoot, ARootWithoutAKeptManifestFetchesItAndSaysSo) {
    installFirst();
    fs::remove_all(root() / "manifests");
    // Documents older than a second are ones a check would keep for its next conditional
    // request: verifying must not keep them either.
    for (const char* document : {"channels.json", "live/server.json"})
        fs::last_write_time(store_ / document,
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Taken after the manifests folder is removed, so the comparison below also proves that the
    // fetched manifest is not stored in the root.
    const auto before = rootSnapshot();

    const auto fetched = verify(nginx_.url());
    EXPECT_EQ(fetched.exitCode, 0) << fetched.output << fetched.errors;
    EXPECT_EQ(fetched.output,
              line("No signed manifest of 1.0.0 is kept in the root; fetching it from the "
                   "release server.") +
                  line("1.0.0 is as published: 4 files checked."));
    EXPECT_EQ(rootSnapshot(), before);

    // Once the channel has moved on, the installed build's manifest is served no more.
    publishVersion("2.0.0");
    // Only the store has moved to 2.0.0; the root still holds 1.0.0 and no manifest, so the check
    // has to ask the server and is offered one for another version.
    const auto moved = verify(nginx_.url());
    EXPECT_EQ(moved.exitCode, 1);
    EXPECT_NE(moved.output.find("Live now publishes 2.0.0, not the installed 1.0.0"),
              std::string::npos)
        << moved.output;

    // With neither a kept manifest nor a server to ask, the check has to fail.
    const auto offline = verify(kNoServer);
    EXPECT_EQ(offline.exitCode, 1);
}

TEST_F(VerifyRoot, NothingInstalledIsAFailureAndCreatesNothing) {
    const auto result = verify(kNoServer);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, line("Error: No build is installed in " + root().string() + ".") +
                                 "Press Enter to close.\n");
    // Neither the fixture nor this test creates the root, so if it existed the check would have
    // made it.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(VerifyRoot, AnUpdateKeepsTheNewManifestAndDropsTheOldOne) {
    installFirst();
    publishVersion("2.0.0");
    const auto result = once();
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(root() / "manifests"))
        kept.push_back(entry.path().filename().string());
    // One expected name needs no sorting, and it shows that the manifest of 1.0.0 went when its
    // version did.
    EXPECT_EQ(kept, std::vector<std::string>{"2.0.0.json"});
    // Verifying without a server shows that the manifest kept by the update is enough to check the
    // new build.
    EXPECT_EQ(verify(kNoServer).exitCode, 0);
}

}  // namespace
}  // namespace tl::installer::testing
