/*
 * Checks which mode the launcher enters, judged by its first output line and the files it leaves.
 * The choice depends on where the launcher lies, its exact file name, the marker files beside it
 * and the --once option. Nothing is ever installed: the server address is closed, so a run that
 * gets as far as the network fails there, and the tests look at what was settled before that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/launcher_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

// No release server listens there: every mode that reaches the network fails quickly.
const std::string kClosedServer = "http://127.0.0.1:9/";

class ModeChoice : public TempDirTest {
  protected:
    // Takes the arguments by value, because it appends the server to them.
    ChildResult run(const std::filesystem::path& launcher, std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--server", kClosedServer});
        return runChild(launcher, arguments, isolatedLauncherOptions(dir() / "home"));
    }
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the setup line.
    static bool ranSetup(const ChildResult& result) {
        return result.output.rfind("[Tellur Server] Installing to ", 0) == 0;
    }
};

TEST_F(ModeChoice, OutsideItsRootTheLauncherRunsSetupAndWritesNothingFirst) {
    const auto launcher = installTestLauncher(dir() / "bin");
    // Neither folder of this path exists, so the check for the parent below shows that the refusal
    // came before any folder was created.
    const auto refused = dir() / "VALORANT" / "server";
    for (const auto& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--channel", "dev"}}) {
        auto arguments = extra;
        arguments.insert(arguments.end(), {"--root", refused.string()});
        const auto result = run(launcher, arguments);
        EXPECT_TRUE(ranSetup(result)) << result.output;
        EXPECT_NE(result.output.find("Choose an install folder outside the Riot game folders."),
                  std::string::npos);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_FALSE(std::filesystem::exists(dir() / "VALORANT"));
    }
}

TEST_F(ModeChoice, FromItsRootTheLauncherWritesTheSettledChannel) {
    struct Case {
        bool devAccess;
        std::vector<std::string> arguments;
        std::string channelFile;
        bool giveRoot = true;
    };
    // Without --channel the result is live, or dev when dev-access.json is present, even an empty
    // one. The value 2 is accepted as another way to say dev.
    const Case cases[] = {
        {false, {}, R"({"channel":"live"})"},
        {true, {}, R"({"channel":"dev"})"},
        {false, {"--channel", "2"}, R"({"channel":"dev"})"},
        // dev-access.json beside the launcher makes its folder the root.
        {true, {}, R"({"channel":"dev"})", false},
    };
    for (const auto& c : cases) {
        // c refers to an element of the array, so the pointer difference is its index: the roots
        // are root-0 to root-3 and share no files.
        const auto root = dir() / ("root-" + std::to_string(&c - cases));
        const auto launcher = installTestLauncher(root);
        if (c.devAccess)
            writeFile(root / "dev-access.json", "");
        auto arguments = c.arguments;
        if (c.giveRoot)
            arguments.insert(arguments.end(), {"--root", root.string()});
        const auto result = run(launcher, arguments);
        EXPECT_FALSE(ranSetup(result)) << result.output;
        // The channel is on disk although the server cannot be reached, so it is written before
        // the first request.
        EXPECT_EQ(readFile(root / "channel.json"), c.channelFile);
    }
}

TEST_F(ModeChoice, OnceUpdatesWhereverTheLauncherIsAndCreatesTheRoot) {
    const auto launcher = installTestLauncher(dir() / "bin");
    const auto root = dir() / "new" / "root";
    const auto result = run(launcher, {"--once", "--root", root.string()});
    EXPECT_FALSE(ranSetup(result)) << result.output;
    EXPECT_EQ(result.exitCode, 1);
    // The new root and its parent exist after a failed update, with the default channel recorded.
    EXPECT_EQ(readFile(root / "channel.json"), R"({"channel":"live"})");
}

TEST_F(ModeChoice, OnceTakesPrecedenceOverTheRunLoop) {
    const auto root = dir() / "root";
    const auto launcher = installTestLauncher(root);
    // An installed version would let the run loop go on after a failed check. With --once the same
    // failure has to end the run as an error.
    writeFile(root / "current.json", R"({"version":"1.0"})");
    const auto result = run(launcher, {"--once", "--root", root.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.find("Update check failed"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("[Tellur Server] Error: "), std::string::npos);
}

// The names differ from TellurServer.exe by a suffix or by letter case alone, and each must lead
// to setup. Setup still offers the folder the launcher lies in.
TEST_F(ModeChoice, OnlyTheExactLauncherNameRunsFromTheRoot) {
    // Without --root, a folder holding current.json is the root of the launcher inside it.
    for (const char* name : {"TellurServer (1).exe", "tellurserver.exe", "TellurServer.EXE"}) {
        const auto root = dir() / "installed" / name;
        writeFile(root / "current.json", R"({"version":"1.0"})");
        const auto launcher = installTestLauncher(root, name);
        auto options = isolatedLauncherOptions(dir() / "home");
        options.input = "\n";
        const auto result = runChild(launcher, {"--server", kClosedServer}, options);
        EXPECT_EQ(result.output.rfind("[Tellur Server] Installing to " + root.string(), 0), 0u)
            << name << ": " << result.output;
    }
}

}  // namespace
}  // namespace tl::installer::testing
