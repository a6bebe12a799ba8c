// The mistakes a new publisher makes first: a mistyped --store, a forgotten option, a version
// added again with other content. Each is refused at once, says what to fix and leaves the
// disk as it was.
#include <gtest/gtest.h>

#include "publish/publish_test_support.h"

namespace tl::installer::testing {
namespace {

class CatchesMistakes : public PublishTest {
  protected:
    void SetUp() override {
        makeBuild(build(), {{"node.exe", "#!/bin/sh\n"}, {"services/hosting/main.mjs", "// 1"}},
                  {});
        writeFile(build() / "TellurServer.exe", "launcher");
    }
    ChildResult publishVersion(const std::string& version, const std::string& notes = "") const {
        return runPublishTool({"publish", "--key", key(), "--store", store().string(), "--version",
                               version, "--from", build().string(), "--channel", "live", "--notes",
                               notes, "--level", "3"});
    }
};

TEST_F(CatchesMistakes, OnlyAddAndPublishMakeAStoreAndTheySaySo) {
    const std::string created = "tellur-publish: created a new store in " + store().string() + "\n";
    const auto added = addVersion("1.0", {"--level", "3"});
    ASSERT_EQ(added.exitCode, 0) << added.errors;
    EXPECT_NE(added.errors.find(created), std::string::npos) << added.errors;
    // Into the store that is there now: no such line.
    const auto again = publishVersion("1.1");
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.errors.find("created a new store"), std::string::npos) << again.errors;

    std::filesystem::remove_all(store());
    const auto published = publishVersion("2.0");
    ASSERT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_NE(published.errors.find(created), std::string::npos) << published.errors;
    EXPECT_TRUE(std::filesystem::exists(store() / "live/server.json"));
}

TEST_F(CatchesMistakes, EveryOtherCommandOnAMissingStoreFailsNamingItAndCreatesNothing) {
    ASSERT_EQ(publishVersion("1.0").exitCode, 0);
    // A mistyped path, and a folder that is there but holds no store.
    const auto missing = dir() / "nothere";
    const auto empty = dir() / "empty";
    std::filesystem::create_directory(empty);
    for (const auto& folder : {missing, empty}) {
        SCOPED_TRACE(folder);
        const std::string f = folder.string();
        const std::vector<std::vector<std::string>> commands = {
            {"release", "--key", key(), "--store", f, "--channel", "live", "--version", "1.0"},
            {"refresh", "--key", key(), "--store", f, "--channel", "live"},
            {"verify", "--store", f, "--public-key", kTestPublicKeyText},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0]);
            const auto result = runPublishTool(command);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_TRUE(result.errors.starts_with("tellur-publish: no store in " + f + ": "))
                << result.errors;
            EXPECT_NE(result.errors.find("check --store"), std::string::npos) << result.errors;
        }
        EXPECT_EQ(std::filesystem::exists(folder), folder == empty);
        if (folder == empty) {
            EXPECT_TRUE(std::filesystem::is_empty(empty)) << "no lock file, no folder";
        }
    }
}

TEST_F(CatchesMistakes, AReleaseOfAVersionNotAddedChangesNothing) {
    ASSERT_EQ(publishVersion("1.0").exitCode, 0);
    const auto before = filesBelow(store());
    const auto result = release("9.9", "live");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors, "tellur-publish: version 9.9 is not in the store " + store().string() +
                                 "; add it first\n");
    EXPECT_EQ(filesBelow(store()), before);
}

TEST_F(CatchesMistakes, AllMissingOptionsAreReportedAtOnceWithTheUsage) {
    const struct {
        std::vector<std::string> arguments;
        std::string first;  // the first line
        std::string usage;  // how the usage begins
    } cases[] = {
        {{"add"},
         "add: --key, --store, --version and --from are required",
         "Usage: tellur-publish add --key FILE --store DIR --version V --from BUILD"},
        {{"add", "--key", "k", "--store", "s"},
         "add: --version and --from are required",
         "Usage: tellur-publish add"},
        {{"publish", "--version", "1"},
         "publish: --key, --store, --from and --channel are required",
         "Usage: tellur-publish publish"},
        {{"keygen"}, "keygen: --key is required", "Usage: tellur-publish keygen --key FILE"},
        {{"verify", "--store", "s"},
         "verify: --public-key is required",
         "Usage: tellur-publish verify --store DIR --public-key HEX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto result = runPublishTool(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(result.errors.starts_with("tellur-publish: " + c.first + "\n\n" + c.usage))
            << result.errors;
    }
    EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(CatchesMistakes, ReaddingAVersionSaysWhatDiffers) {
    ASSERT_EQ(addVersion("1.0", {"--notes", "First"}).exitCode, 0);
    const std::string manifest = readFile(store() / "builds/1.0/server.json");
    const std::string refused =
        "tellur-publish: version 1.0 is already in the store with "
        "different content: ";
    const std::string advice = "; a version is published once, so give the build a new version\n";

    auto result = addVersion("1.0", {"--notes", "Second"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.ends_with(
        refused + "the notes (\"First\" in the store, \"Second\" now)" + advice))
        << result.errors;

    writeFile(build() / "services/hosting/main.mjs", "// 2, longer");
    writeFile(build() / "maps/new.map", "m");
    std::filesystem::remove(build() / "node.exe");
    writeFile(build() / "node.exe", "#!/bin/zz\n");  // same size, other bytes
    result = addVersion("1.0", {"--notes", "First"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.ends_with(refused +
                                        "maps/new.map (new), node.exe (same size, other content), "
                                        "services/hosting/main.mjs (4 bytes in the store, 12 now)" +
                                        advice))
        << result.errors;

    std::filesystem::remove(build() / "maps/new.map");
    writeFile(build() / "services/hosting/main.mjs", "// 1");
    writeFile(build() / "node.exe", "#!/bin/sh\n");
    writeFile(build() / "TellurServer.exe", "another launcher");
    result = addVersion("1.0", {"--notes", "First"});
    EXPECT_TRUE(result.errors.ends_with(refused +
                                        "TellurServer.exe (8 bytes in the store, 16 now)" + advice))
        << result.errors;
    EXPECT_EQ(readFile(store() / "builds/1.0/server.json"), manifest);
}

TEST_F(CatchesMistakes, EveryCommandHasItsHelp) {
    for (const std::string command :
         {"keygen", "pubkey", "add", "release", "refresh", "publish", "verify"}) {
        SCOPED_TRACE(command);
        for (const auto& form :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{command, "-h"},
              std::vector<std::string>{"help", command}}) {
            const auto result = runPublishTool(form);
            EXPECT_EQ(result.exitCode, 0) << result.errors;
            EXPECT_TRUE(result.output.starts_with("Usage: tellur-publish " + command))
                << result.output;
        }
    }
}

}  // namespace
}  // namespace tl::installer::testing
