/*
 * Feeds the publishing tool builds it must refuse and checks the exit code, the complete error
 * text and that no store folder appears. The parameterized suite takes a build that would pass and
 * spoils one thing in it, or its version, and tries both add and publish. The fixture tests below
 * it cover messages that contain the test's own folder, which is known only while a test runs, and
 * entries that a map of file contents cannot express, such as links and pipes. Builds are made on
 * disk first, then the tool is run on them.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "publish/publish_test_support.h"

namespace tl::installer::testing {
namespace {

struct RefusedBuild {
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique and hold only letters, digits and underscores.
    std::string name;
    std::map<std::string, std::string> files;  // besides TellurServer.exe
    std::string version;
    std::string message;  // the whole error line
};

class RefusedBuilds : public PublishTest, public ::testing::WithParamInterface<RefusedBuild> {};

// Every refusal happens before anything is written: no store folder comes into being.
TEST_P(RefusedBuilds, WriteNothingAndNameTheReason) {
    const auto& c = GetParam();
    makeBuild(build(), c.files, {});
    // The launcher is required too, so it is written for each case; without it a missing launcher
    // could be reported instead of the fault under test.
    writeFile(build() / "TellurServer.exe", "launcher");
    const auto result = addVersion(c.version);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, "tellur-publish: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(store())) << "a refused build wrote into the store";

    // Publishing adds and releases in one command, and must give the same refusal as add. The
    // store is still absent at this point, so both commands start from the same state.
    const auto published =
        runPublishTool({"publish", "--key", key(), "--store", store().string(), "--version",
                        c.version, "--from", build().string(), "--channel", "live"});
    EXPECT_EQ(published.exitCode, 1);
    EXPECT_EQ(published.errors, result.errors);
    EXPECT_FALSE(std::filesystem::exists(store()));
}

// The two files the launcher needs to start the server. With TellurServer.exe beside them the
// build is complete, so a refusal comes from what a case adds or from its version.
const std::map<std::string, std::string> kGood = {{"node.exe", "node"},
                                                  {"services/hosting/main.mjs", "main"}};

std::map<std::string, std::string> goodWith(const std::string& path,
                                            const std::string& content = "x") {
    // Works on a copy, so the shared map stays as it is for the other cases. A path already in the
    // map would have its content replaced rather than appear twice.
    auto files = kGood;
    files[path] = content;
    return files;
}

// The paths show how far each rule reaches: a tools folder counts at any depth and in any letter
// case, an extension is matched in capitals too, and a device name is reserved with an extension
// (con.txt) or as a folder in the middle of a path (x/Prn/y). The last three cases put the version
// through the same path rules, with the good files unchanged.
INSTANTIATE_TEST_SUITE_P(
    Publisher, RefusedBuilds,
    ::testing::Values(
        RefusedBuild{
            "ToolsFolder", goodWith("tools/run.bat"), "1.0",
            "refused build file \"tools/run.bat\": Disallowed release file: tools/run.bat"},
        RefusedBuild{
            "ToolsFolderAnyCase", goodWith("bin/Tools/a.dll"), "1.0",
            "refused build file \"bin/Tools/a.dll\": Disallowed release file: bin/Tools/a.dll"},
        RefusedBuild{"Driver", goodWith("drivers/Filter.SYS"), "1.0",
                     "refused build file \"drivers/Filter.SYS\": Disallowed release file: "
                     "drivers/Filter.SYS"},
        RefusedBuild{"Extractor", goodWith("Extract.EXE"), "1.0",
                     "refused build file \"Extract.EXE\": Disallowed release file: Extract.EXE"},
        RefusedBuild{"DeviceName", goodWith("con.txt"), "1.0",
                     "refused build file \"con.txt\": Reserved manifest path component"},
        RefusedBuild{"DeviceNameInFolder", goodWith("x/Prn/y"), "1.0",
                     "refused build file \"x/Prn/y\": Reserved manifest path component"},
        RefusedBuild{"CharacterOutsideTheSet", goodWith("data/50%.txt"), "1.0",
                     "refused build file \"data/50%.txt\": Invalid manifest path"},
        RefusedBuild{"NonAscii", goodWith("données.txt"), "1.0",
                     "refused build file \"données.txt\": Invalid manifest path"},
        RefusedBuild{"EndsInFullStop", goodWith("notes./a"), "1.0",
                     "refused build file \"notes./a\": Invalid manifest path component"},
        RefusedBuild{"VersionWithSlash", kGood, "a/b",
                     "refused version \"a/b\": Invalid manifest path"},
        RefusedBuild{"VersionDeviceName", kGood, "aux",
                     "refused version \"aux\": Reserved manifest path component"},
        RefusedBuild{"EmptyVersion", kGood, "",
                     "refused version \"\": Invalid manifest path component"}),
    [](const auto& info) { return info.param.name; });

// The two cases whose message names a folder of the test.
class RefusedBuildsNamingFolders : public PublishTest {};

TEST_F(RefusedBuildsNamingFolders, DuplicatePathsAndMissingLauncherOrServer) {
    struct Case {
        std::map<std::string, std::string> files;
        bool withLauncher;
        std::string message;
    };
    // Several builds break more than one rule, so the expected message also fixes the order of the
    // checks. The first lacks node.exe as well, yet the duplicate is reported; the second lacks
    // the server script as well, yet the launcher is reported; the empty one is told of node.exe
    // before the script. Names must match in exact case: tellurserver.exe and NODE.EXE do not
    // count. The duplicate case needs a file system that tells letter case apart.
    const std::vector<Case> cases = {
        {{{"Data/A.txt", "1"}, {"data/a.TXT", "2"}},
         true,
         "refused build file \"data/a.TXT\": Duplicate manifest path (\"Data/A.txt\" differs only "
         "in letter case)"},
        {{{"node.exe", "n"}},
         false,
         "refused build file \"TellurServer.exe\": missing; every build carries its launcher as " +
             (build() / "TellurServer.exe").string()},
        {{{"tellurserver.exe", "n"}},
         false,
         "refused build file \"TellurServer.exe\": missing; every build carries its launcher as " +
             (build() / "TellurServer.exe").string()},
        // What the launcher starts the server with: a build without it installs and never runs.
        {{{"services/hosting/main.mjs", "m"}},
         true,
         "refused build file \"node.exe\": missing; the launcher starts the server with node.exe "
         "and services/hosting/main.mjs, so the build needs " +
             (build() / "node.exe").string()},
        {{{"NODE.EXE", "n"}, {"services/hosting/main.mjs", "m"}},
         true,
         "refused build file \"node.exe\": missing; the launcher starts the server with node.exe "
         "and services/hosting/main.mjs, so the build needs " +
             (build() / "node.exe").string()},
        {{{"node.exe", "n"}, {"services/main.mjs", "m"}},
         true,
         "refused build file \"services/hosting/main.mjs\": missing; the launcher starts the "
         "server with node.exe and services/hosting/main.mjs, so the build needs " +
             (build() / "services/hosting/main.mjs").string()},
        {{},
         true,
         "refused build file \"node.exe\": missing; the launcher starts the server with node.exe "
         "and services/hosting/main.mjs, so the build needs " +
             (build() / "node.exe").string()},
    };
    for (const auto& c : cases) {
        // Cases share one build folder. A launcher left by the first case would satisfy the check
        // that the second expects to fail.
        std::filesystem::remove_all(build());
        makeBuild(build(), c.files, {});
        if (c.withLauncher)
            writeFile(build() / "TellurServer.exe", "launcher");
        const auto result = addVersion("1.0");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.errors, "tellur-publish: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(store()));
    }
}

TEST_F(RefusedBuildsNamingFolders, LinksToFoldersAndSpecialFiles) {
    makeBuild(build(), kGood, {});
    writeFile(build() / "TellurServer.exe", "launcher");
    std::filesystem::create_directory(dir() / "elsewhere");
    // The target lies outside the build and is an empty folder, so the refusal is about the link
    // itself and not about anything found behind it.
    std::filesystem::create_directory_symlink(dir() / "elsewhere", build() / "linked");
    auto result = addVersion("1.0");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.errors,
        "tellur-publish: refused build file \"linked\": a link to a folder is not followed\n");

    // The link has to go first, or it would still be there to be refused in place of the pipe.
    std::filesystem::remove(build() / "linked");
    // Opening a pipe for reading blocks until a writer appears, and there is none here, so the
    // tool has to judge the entry by its type before reading it.
    ASSERT_EQ(::mkfifo((build() / "pipe").c_str(), 0600), 0);
    result = addVersion("1.0");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, "tellur-publish: refused build file \"pipe\": not a regular file\n");
    EXPECT_FALSE(std::filesystem::exists(store()));
}

}  // namespace
}  // namespace tl::installer::testing
