/*
 * Runs installVersion, isVersionComplete and activateStagedVersion on a temporary install root
 * next to a scripted HTTP server. A test lays out version folders and the launcher, installs a
 * manifest, then looks at the folders, the printed progress and the server's request log. A new
 * version is gathered in versions/.staging, from the active version where files are unchanged and
 * from the server otherwise, and is then renamed to its final name. The fixture fails any test
 * that causes a request without having announced it.
 */
#include "engine/install_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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

namespace tl::installer {
namespace {

using testing::manifestEntry;
using testing::messageOf;
using testing::readFile;
using testing::Response;
using testing::ScriptedHttpServer;
using testing::sha256Of;
using testing::writeFile;

using Files = std::vector<std::pair<std::string, std::string>>;  // release path, content

// The default launcher text is the one most tests write to TellurServer.exe, so the launcher
// counts as unchanged and needs no download. Tests about the launcher pass another text.
ServerManifest manifestOf(const std::string& version, const Files& files,
                          const std::string& launcher = "launcher v1") {
    ServerManifest manifest;
    manifest.version = version;
    manifest.launcher = manifestEntry("TellurServer.exe", launcher);
    for (const auto& [path, content] : files)
        manifest.files.push_back(manifestEntry(path, content));
    return manifest;
}

// An install root and a scripted release server whose requests show what was downloaded.
class InstallVersion : public testing::ScriptedReleaseTest {
  protected:
    // Runs after each test body: a file wrongly fetched instead of copied fails the test even when
    // its content ends up right. The check comes before the base class tears down its part.
    void TearDown() override {
        if (!expectRequests_) {
            EXPECT_TRUE(server_.requests().empty()) << "something was downloaded";
        }
        testing::ScriptedReleaseTest::TearDown();
    }

    std::filesystem::path versions() const { return root() / "versions"; }

    // Lays out a version folder by hand. version.json marks the folder as complete, so leaving it
    // out imitates an installation that stopped early. The version is also used as the folder
    // name, which lets a test place ".staging" this way.
    void placeVersion(const std::string& version, const Files& files, bool complete = true) {
        for (const auto& [path, content] : files)
            writeFile(versions() / version / path, content);
        if (complete)
            writeFile(versions() / version / "version.json", "{\"version\":\"" + version + "\"}");
    }

    // Makes a new client for every call, so a second install in one test can only build on what is
    // on disk and on the server. Pass nullopt for current when no version is active.
    void install(const ServerManifest& manifest, const std::optional<std::string>& current) {
        ReleaseClient client = clientOf(server_);
        installVersion(client, root(), manifest, current);
    }

    // Its request log grows over the whole test; tests that install more than once take the count
    // before and look at the difference.
    ScriptedHttpServer server_;
    // Set to true before the first install in tests that download; it only switches off the check
    // in TearDown, so such tests must examine the requests themselves.
    bool expectRequests_ = false;
};

// Each case damages a freshly placed version in one way. Content is not compared, only presence,
// kind and size: "NODE" for "node" still counts as complete, "node!" does not.
TEST_F(InstallVersion, CompletenessNeedsEveryFileAtItsSizeAndTheVersionFile) {
    const Files files{{"node.exe", "node"}, {"services/hosting/main.mjs", "main module"}};
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool complete;
    };
    const Case cases[] = {
        {"as installed", [](const auto&) {}, true},
        {"same sizes, other content", [](const auto& f) { writeFile(f / "node.exe", "NODE"); },
         true},
        {"no version.json", [](const auto& f) { std::filesystem::remove(f / "version.json"); },
         false},
        {"a file missing", [](const auto& f) { std::filesystem::remove(f / "node.exe"); }, false},
        {"a file one byte longer", [](const auto& f) { writeFile(f / "node.exe", "node!"); },
         false},
        {"a folder in a file's place",
         [](const auto& f) {
             // The file has to go first, as a directory cannot be created over an existing file.
             std::filesystem::remove(f / "node.exe");
             std::filesystem::create_directories(f / "node.exe");
         },
         false},
        {"a link to a file of the right size",
         [](const auto& f) {
             // The link is followed: its target has the 4 bytes the manifest asks for, so the link
             // counts as the file. The additional file "elsewhere" does not make the folder
             // incomplete.
             writeFile(f / "elsewhere", "node");
             std::filesystem::remove(f / "node.exe");
             std::filesystem::create_symlink(f / "elsewhere", f / "node.exe");
         },
         true},
    };
    const auto manifest = manifestOf("1.0.0", files);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The case is recognised by the word "link" in its name, so a renamed or new link case
        // must keep that word to be skipped where links cannot be made.
        if (std::string(test.name).find("link") != std::string::npos &&
            !testing::symbolicLinksAvailable()) {
            continue;
        }
        // Starts from nothing, or the damage done by the previous case would still be there.
        std::filesystem::remove_all(versions());
        placeVersion("1.0.0", files);
        test.change(versions() / "1.0.0");
        EXPECT_EQ(isVersionComplete(manifest, versions() / "1.0.0"), test.complete);
    }
    EXPECT_FALSE(isVersionComplete(manifest, versions() / "absent"));
    // With no files listed, version.json alone decides, and the last case run has left it in
    // place. The manifest still names a launcher, which is not looked for in the version folder.
    EXPECT_TRUE(isVersionComplete(manifestOf("1.0.0", {}), versions() / "1.0.0"));
}

// A build large enough to be checked on several threads answers as a check of one file
// after the other would: the earliest finding in manifest order decides.
TEST_F(InstallVersion, ALargeBuildIsCompleteOnlyWithEveryFile) {
    // 3000 files over ten folders with sizes 0, 1 and 2 in turn: file 1201 is d1/f1201 with one
    // byte.
    Files files;
    for (std::size_t i = 0; i < 3000; ++i) {
        files.emplace_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i),
                           std::string(i % 3, 'x'));
    }
    // A name too long for the file system: its query fails rather than finding nothing.
    const std::optional<std::string> unqueryable = testing::unqueryableFileName();
    // A missing file gives false and a failed query throws. With both in one manifest the lower
    // index wins: missing at 1200 and failing at 2600 gives false, failing at 1800 and missing at
    // 2999 throws, whichever a thread happens to meet first.
    struct Case {
        const char* name;
        std::size_t missing;        // index of a missing file, or none
        std::size_t unqueryableAt;  // index of a file whose query fails, or none
        bool complete;
        const char* error;
    };
    // The largest std::size_t, which cannot be an index into the list.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const Case cases[] = {
        {"every file", none, none, true, nullptr},
        {"the first file missing", 0, none, false, nullptr},
        {"the last file missing", 2999, none, false, nullptr},
        {"a missing file before a failing query", 1200, 2600, false, nullptr},
        {"a failing query before a missing file", 2999, 1800, false, "status"},
    };
    // Placed once for all cases, because they alter only the manifest and leave the disk as it is.
    placeVersion("1.0.0", files);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Where no such file name is available, the cases that depend on a failing query are left
        // out.
        if (test.unqueryableAt != none && !unqueryable)
            continue;
        auto manifest = manifestOf("1.0.0", files);
        if (test.missing != none)
            manifest.files[test.missing].path += ".absent";
        if (test.unqueryableAt != none)
            manifest.files[test.unqueryableAt].path = *unqueryable;
        if (test.error == nullptr) {
            EXPECT_EQ(isVersionComplete(manifest, versions() / "1.0.0"), test.complete);
        } else {
            try {
                isVersionComplete(manifest, versions() / "1.0.0");
                ADD_FAILURE() << "no failure";
            } catch (const std::filesystem::filesystem_error& failure) {
                // rfind with position 0 tests for a prefix. The prefix names the status call, so a
                // failure from another call would not pass.
                EXPECT_EQ(std::string(failure.what()).rfind("filesystem error: status", 0), 0u)
                    << failure.what();
            }
        }
    }
}

// Percentages are taken from bytes, and a line appears when the tens digit rises. Sizes 5, 5, 90
// reach 5, 10 and 100, which prints 10 and 100. Sizes 1, 33, 66 reach 1, 34 and 100: the line
// shows the 34 reached, not 30. Files are counted in manifest order, or 12, 3, 4, 81 could print
// other steps.
TEST_F(InstallVersion, ProgressPrintsOneLinePerTensStepReached) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::string> percents;
    };
    // Two cases have no bytes to divide by: empty files still end with one 100% line, while an
    // empty list prints nothing.
    const Case cases[] = {
        {"5, 5, 90", {5, 5, 90}, {"10", "100"}},
        {"every file empty", {0, 0, 0}, {"100"}},
        {"no files", {}, {}},
        {"ten equal files",
         std::vector<std::size_t>(10, 7),
         {"10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}},
        {"small steps below ten", {1, 1, 3, 95}, {"100"}},
        {"steps inside one tens range", {12, 3, 4, 81}, {"12", "100"}},
        {"jumps over several steps", {1, 33, 66}, {"34", "100"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A 1.1.0 left by the previous case could be found complete, and then nothing would be
        // printed.
        std::filesystem::remove_all(root());
        Files files;
        for (std::size_t i = 0; i < test.sizes.size(); ++i) {
            // A different letter for each file, so files of equal size still have different
            // digests.
            files.emplace_back("data/file" + std::to_string(i),
                               std::string(test.sizes[i], 'a' + i));
        }
        placeVersion("1.0.0", files);
        writeFile(root() / "TellurServer.exe", "launcher v1");

        ::testing::internal::CaptureStdout();
        // Everything is copied from 1.0.0, yet the lines say "Downloading": the progress covers
        // copied files as well.
        install(manifestOf("1.1.0", files), "1.0.0");
        const std::string output = ::testing::internal::GetCapturedStdout();

        std::string expected;
        for (const auto& percent : test.percents) {
            expected += "[Tellur Server] Downloading 1.1.0: " + percent + "%\n";
        }
        EXPECT_EQ(output, expected);
    }
}

// No route is set on the server, so every file, the empty one included, has to be copied from
// 1.0.0.
TEST_F(InstallVersion, UnchangedFilesComeFromTheActiveVersion) {
    const Files files{{"node.exe", "node binary"},
                      {"services/hosting/main.mjs", "export default 1;"},
                      {"empty.txt", ""}};
    placeVersion("1.0.0", files);
    // Fixes the mode of the source file. The new copy is compared below with the mode expected of
    // an installed program, not with this one.
    std::filesystem::permissions(versions() / "1.0.0" / "node.exe",
                                 static_cast<std::filesystem::perms>(0644));
    writeFile(root() / "TellurServer.exe", "launcher v1");

    install(manifestOf("1.1.0", files), "1.0.0");

    for (const auto& [path, content] : files)
        EXPECT_EQ(readFile(versions() / "1.1.0" / path), content);
    EXPECT_EQ(readFile(versions() / "1.1.0" / "version.json"), "{\"version\":\"1.1.0\"}");
    EXPECT_EQ(std::filesystem::status(versions() / "1.1.0" / "node.exe").permissions() &
                  std::filesystem::perms::all,
              testing::installedProgramPermissions());
    // The staging folder became versions/1.1.0 by renaming, so nothing remains under the old name.
    EXPECT_FALSE(std::filesystem::exists(versions() / ".staging"));
    // Switching current.json and pruning are the caller's work.
    EXPECT_TRUE(std::filesystem::exists(versions() / "1.0.0" / "version.json"));
    // The installed launcher already matches the manifest, so no replacement is put beside it.
    EXPECT_FALSE(std::filesystem::exists(root() / "TellurServer.new.exe"));
}

// Here the folder that supplies the files is also the one to be replaced. They have to reach
// staging before the old folder goes, and it has to go before the rename, since activation refuses
// an existing version.
TEST_F(InstallVersion, AnIncompleteCopyOfTheSameVersionIsRebuiltFromItself) {
    const Files files{{"a.txt", "alpha"}, {"b/c.txt", "charlie"}};
    placeVersion("1.0.0", files, /*complete=*/false);
    writeFile(versions() / "1.0.0" / "stray.txt", "not in the build");
    writeFile(root() / "TellurServer.exe", "launcher v1");

    install(manifestOf("1.0.0", files), "1.0.0");

    EXPECT_EQ(readFile(versions() / "1.0.0" / "b/c.txt"), "charlie");
    EXPECT_EQ(readFile(versions() / "1.0.0" / "version.json"), "{\"version\":\"1.0.0\"}");
    // Only files listed in the manifest are carried over, so the rebuild also drops what does not
    // belong to the version.
    EXPECT_FALSE(std::filesystem::exists(versions() / "1.0.0" / "stray.txt"));
}

// Even a staging folder that looks finished is not taken over: its stray file would otherwise end
// up in 1.1.0.
TEST_F(InstallVersion, ALeftoverStagingFolderIsRebuilt) {
    const Files files{{"a.txt", "alpha"}};
    placeVersion("1.0.0", files);
    placeVersion(".staging", files);  // complete, as a crash right before the rename leaves it
    writeFile(versions() / ".staging" / "stray.txt", "left by a crash");
    writeFile(root() / "TellurServer.exe", "launcher v1");

    install(manifestOf("1.1.0", files), "1.0.0");

    EXPECT_EQ(readFile(versions() / "1.1.0" / "a.txt"), "alpha");
    EXPECT_FALSE(std::filesystem::exists(versions() / "1.1.0" / "stray.txt"));
    EXPECT_FALSE(std::filesystem::exists(versions() / ".staging"));
}

// A folder that passes the completeness check ends the work on the version early: no progress
// line, no request, and neither the version nor the staging folder is changed.
TEST_F(InstallVersion, ACompleteVersionIsLeftAsItIs) {
    const Files files{{"a.txt", "alpha"}};
    placeVersion("1.1.0", {{"a.txt", "ALPHA"}});  // right size, other content: not hashed
    writeFile(versions() / ".staging" / "x", "untouched");
    writeFile(root() / "TellurServer.exe", "launcher v1");

    ::testing::internal::CaptureStdout();
    install(manifestOf("1.1.0", files), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(readFile(versions() / "1.1.0" / "a.txt"), "ALPHA");
    EXPECT_EQ(readFile(versions() / ".staging" / "x"), "untouched");
}

// Goes through activation step by step on the same two paths: no staging folder, a file in its
// place, an existing target, and at last a free target. Each step relies on the state the one
// before has left.
TEST_F(InstallVersion, ActivationRenamesOnlyAStagedFolderAndNeverReplaces) {
    const auto staging = versions() / ".staging";
    const auto target = versions() / "1.0.0";

    const std::string missing = "Staged version directory is missing: " + staging.string();
    EXPECT_EQ(messageOf([&] { activateStagedVersion(staging, target); }), missing);
    // The path exists now, but it is not a directory and is reported with the same message as a
    // missing one.
    writeFile(staging, "a file, not a folder");
    EXPECT_EQ(messageOf([&] { activateStagedVersion(staging, target); }), missing);

    // Makes room for a real folder of that name.
    std::filesystem::remove(staging);
    writeFile(staging / "a.txt", "new");
    writeFile(target / "a.txt", "old");
    try {
        activateStagedVersion(staging, target);
        FAIL() << "an existing version folder was replaced";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(std::string(failure.what()).rfind("Rename failed", 0), 0u) << failure.what();
    }
    // After the refused rename both folders still have their own content, so a caller can clear
    // the target and try again, as the next lines do.
    EXPECT_EQ(readFile(target / "a.txt"), "old");
    EXPECT_EQ(readFile(staging / "a.txt"), "new");

    std::filesystem::remove_all(target);
    activateStagedVersion(staging, target);
    EXPECT_EQ(readFile(target / "a.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// The version itself is complete and has no files, so any request is for the launcher. Both a size
// difference and a digest difference must lead to a download.
TEST_F(InstallVersion, ALauncherThatDiffersIsDownloadedBesideTheInstalledOne) {
    expectRequests_ = true;
    const std::string build = "launcher v2";
    const auto manifest = manifestOf("1.0.0", {}, build);
    // Files are requested by their digest, not by name or version.
    const std::string target = "/blobs/" + manifest.launcher->sha256;
    server_.route(target, Response::ok(build));
    placeVersion("1.0.0", {});
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        bool fetched;
    };
    // "launcher v10" has 12 bytes against the 11 of "launcher v2", so its size gives it away.
    // "launcher v1" also has 11 bytes and can only be told apart by its digest.
    const Case cases[] = {
        {"no launcher installed", std::nullopt, true},
        {"another size", "launcher v10", true},
        {"same size, other content", "launcher v1", true},
        {"the same launcher", build, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Both files are cleared for each case; remove does nothing when a file is absent.
        std::filesystem::remove(root() / "TellurServer.exe");
        std::filesystem::remove(root() / "TellurServer.new.exe");
        if (test.installed)
            writeFile(root() / "TellurServer.exe", *test.installed);
        const std::size_t before = server_.requests().size();

        install(manifest, "1.0.0");

        // The difference to the earlier count isolates this case's requests, as the log still has
        // those of the cases before.
        EXPECT_EQ(server_.requests().size() - before, test.fetched ? 1u : 0u);
        if (test.fetched) {
            EXPECT_EQ(server_.targets().back(), target);
            EXPECT_EQ(readFile(root() / "TellurServer.new.exe"), build);
            EXPECT_EQ(std::filesystem::status(root() / "TellurServer.new.exe").permissions() &
                          std::filesystem::perms::all,
                      testing::installedProgramPermissions());
        } else {
            EXPECT_FALSE(std::filesystem::exists(root() / "TellurServer.new.exe"));
        }
        // The installed launcher is replaced later, by the self-replacement.
        EXPECT_EQ(std::filesystem::exists(root() / "TellurServer.exe"), test.installed.has_value());
    }
}

// From 1.0.0 to 2.0.0 a.txt and c.txt stay the same, b.txt changes and d.txt is new, so only two
// files are wanted from the server. The first attempt fails on d.txt, the second succeeds.
TEST_F(InstallVersion, ChangedFilesAreDownloadedAndAFailureLeavesNoVersionFolder) {
    expectRequests_ = true;
    const Files v1{{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
    const Files v2{
        {"a.txt", "alpha"}, {"b.txt", "BRAVO 2"}, {"c.txt", "charlie"}, {"d.txt", "delta"}};
    placeVersion("1.0.0", v1);
    writeFile(root() / "TellurServer.exe", "launcher v1");
    const auto manifest = manifestOf("2.0.0", v2);
    // Index 1 is b.txt and index 3 is d.txt, since the manifest keeps the order of v2.
    const std::string bravo = "/blobs/" + manifest.files[1].sha256;
    const std::string delta = "/blobs/" + manifest.files[3].sha256;

    // The last file is not on the server: the installation stops there.
    server_.route(bravo, Response::ok("BRAVO 2"));
    EXPECT_THROW(install(manifest, "1.0.0"), std::exception);
    // The rename comes last, so a failed installation shows no folder under the version's name.
    // What was gathered stays in staging, and the active version is still complete.
    EXPECT_FALSE(std::filesystem::exists(versions() / "2.0.0"));
    EXPECT_TRUE(std::filesystem::exists(versions() / ".staging"));
    EXPECT_TRUE(isVersionComplete(manifestOf("1.0.0", v1), versions() / "1.0.0"));

    server_.route(delta, Response::ok("delta"));
    const std::size_t before = server_.requests().size();
    // The retry asks for both blobs again, so b.txt is not taken from the staging folder the
    // failed attempt left.
    install(manifest, "1.0.0");
    auto all = server_.targets();
    // Several files are fetched at once, so their requests arrive in any order.
    std::sort(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Sorted as well, because which of the two digests comes first depends on the content.
    auto expected = std::vector<std::string>{bravo, delta};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        expected);
    for (const auto& [path, content] : v2)
        EXPECT_EQ(readFile(versions() / "2.0.0" / path), content);
}

}  // namespace
}  // namespace tl::installer
