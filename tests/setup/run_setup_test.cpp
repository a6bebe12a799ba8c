/*
 * Checks the channel prompt by itself and then the whole setup run, with standard input and output
 * replaced by strings. The prompt cases compare the answer, the exact text printed and what stays
 * unread. The setup cases each end in a std::runtime_error, raised at a different stage, and then
 * look at the console, the options and the disk to see how far setup got. The console replacement
 * has to stand before the call under test, and the fixture has to move the user's folders into the
 * temporary folder before that.
 */
#include "setup/run_setup.h"
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrompt = "Server channel: 1 Live, 2 Dev (Enter for Live): ";

// Standard input and output of this process replaced by strings for one test.
class ConsoleStreams {
  public:
    // Members are initialized in the order they are declared, so both string streams exist before
    // their buffers are handed to cin and cout. Moving the saved pointers above them would pass on
    // buffers of streams not yet constructed.
    explicit ConsoleStreams(const std::string& input)
        : input_(input),
          savedIn_(std::cin.rdbuf(input_.rdbuf())),
          savedOut_(std::cout.rdbuf(output_.rdbuf())) {
        std::cin.clear();
    }
    // Runs before the members are destroyed, so cin and cout have their own buffers back before
    // the string buffers go away.
    ~ConsoleStreams() {
        std::cin.rdbuf(savedIn_);
        std::cout.rdbuf(savedOut_);
        std::cin.clear();
    }
    // A copy would put the saved buffers back a second time.
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    std::string output() const { return output_.str(); }
    // Reads up to a null character or the end, so line breaks stay in the result. This uses the
    // input up: a second call returns an empty string.
    std::string unread() {
        std::string rest;
        // A prompt that met the end of input leaves cin in a failed state, in which getline would
        // read nothing.
        std::cin.clear();
        std::getline(std::cin, rest, '\0');
        return rest;
    }

  private:
    std::istringstream input_;
    std::ostringstream output_;
    std::streambuf* savedIn_;
    std::streambuf* savedOut_;
};

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

// The count in prompts is one for the answer that ends the prompt plus one for each line refused
// before it.
struct PromptCase {
    const char* name;
    std::string input;
    std::string channel;
    int prompts;
    std::string unread;  // what the prompt leaves for later readers
};

// GoogleTest finds this overload through the type's namespace and shows the name in place of the
// raw bytes.
void PrintTo(const PromptCase& c, std::ostream* out) {
    *out << c.name;
}

class PromptChannel : public ::testing::TestWithParam<PromptCase> {};

// The whole output is compared, so a repeated question must be the same text again, with no error
// message in between.
TEST_P(PromptChannel, AsksUntilTheAnswerIsAChannel) {
    const auto& c = GetParam();
    ConsoleStreams console(c.input);
    EXPECT_EQ(promptChannel(), c.channel);
    EXPECT_EQ(console.output(), repeated(kPrompt, c.prompts))
        << "no prefix, no line break, nothing else";
    EXPECT_EQ(console.unread(), c.unread);
}

// An end of input counts as Live even after a refused answer, so closed input cannot keep the
// prompt asking forever. With "d ev\nl ive\n2\n" the first two lines are refused, because only
// outer white space is dropped, and the third gives dev after three prompts.
INSTANTIATE_TEST_SUITE_P(
    Answers, PromptChannel,
    ::testing::Values(PromptCase{"EmptyLine", "\n", "live", 1, ""},
                      PromptCase{"SpacesOnly", "   \t \n", "live", 1, ""},
                      PromptCase{"EndOfInput", "", "live", 1, ""},
                      PromptCase{"EndOfInputAfterAWrongAnswer", "3\n", "live", 2, ""},
                      PromptCase{"LastLineWithoutLineBreak", "dev", "dev", 1, ""},
                      PromptCase{"TwoInSpaces", " 2 \n", "dev", 1, ""},
                      PromptCase{"DevCapitals", "DEV\n", "dev", 1, ""},
                      PromptCase{"LiveMixedCase", "lIvE\n", "live", 1, ""},
                      PromptCase{"One", "1\n", "live", 1, ""},
                      PromptCase{"CarriageReturnIsWhiteSpace", "2\r\n", "dev", 1, ""},
                      PromptCase{"ThreeThenOne", "3\n1\n", "live", 2, ""},
                      PromptCase{"BetaThenTabbedDev", "beta\n\tdev\t\n", "dev", 2, ""},
                      PromptCase{"InnerSpaceIsNoChannel", "d ev\nl ive\n2\n", "dev", 3, ""},
                      PromptCase{"OnlyOneLineIsTaken", "2\nrest of input\n", "dev", 1,
                                 "rest of input\n"}));

// A user with a desktop, whose folders all live in the temporary folder.
class RunSetup : public TempDirTest {
  protected:
    // The desktop folder is created here so that a missing shortcut means none was written, not
    // that there was no place for it.
    void SetUp() override {
        environment_.set("HOME", home().string());
        environment_.set("XDG_CONFIG_HOME", (home() / ".config").string());
        environment_.set("XDG_DATA_HOME", (home() / ".local" / "share").string());
        fs::create_directories(home() / "Desktop");
    }
    fs::path home() const { return dir() / "home"; }
    bool anyShortcut() const {
        return fs::exists(home() / "Desktop" / "Tellur Server.desktop") ||
               fs::exists(home() / ".local" / "share" / "applications" / "Tellur Server.desktop");
    }

    ScopedEnvironment environment_;
};

// The line naming the folder is printed before the refusal. The answer "2" is still unread
// afterwards, which shows that the prompt never ran.
TEST_F(RunSetup, RefusedFolderEndsSetupBeforeThePromptAndBeforeAnyWrite) {
    LaunchOptions options;
    options.root = dir() / "Games" / "VALORANT" / "Tellur Server";
    options.server = "http://127.0.0.1:9/";
    ConsoleStreams console("2\n");
    try {
        runSetup(options);
        ADD_FAILURE() << "setup went on";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "Choose an install folder outside the Riot game folders.");
    }
    EXPECT_EQ(console.output(), "[Tellur Server] Installing to " + options.root.string() + "\n");
    EXPECT_EQ(console.unread(), "2\n");
    // runSetup stores the prompted channel in the options it is given, so an empty channel means
    // no answer was taken.
    EXPECT_TRUE(options.channel.empty());
    EXPECT_FALSE(fs::exists(dir() / "Games"));
    EXPECT_FALSE(anyShortcut());
}

// The byte 0xff never occurs in UTF-8, so the root cannot be turned into text. The failure comes
// even before the line that names the folder.
TEST_F(RunSetup, RootThatIsNotTextFailsBeforeAnything) {
    LaunchOptions options;
    options.root = dir() / "bad\xff";
    ConsoleStreams console("");
    try {
        runSetup(options);
        ADD_FAILURE() << "setup went on";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Invalid Windows text.");
    }
    EXPECT_EQ(console.output(), "");
    EXPECT_FALSE(fs::exists(options.root));
}

TEST_F(RunSetup, ARootHeldByAnotherLauncherIsLeftAsItWas) {
    LaunchOptions options;
    options.root = dir() / "Tellur Server";
    options.server = "http://127.0.0.1:9/";
    options.channel = "dev";
    fs::create_directories(options.root);
    // The lock lies inside the root, so the root is created first. The variable must live until
    // runSetup has returned, or the lock could be free again.
    auto held = FileLock::tryAcquire(options.root / "install.lock");
    ASSERT_TRUE(held);
    ConsoleStreams console("");
    try {
        runSetup(options);
        ADD_FAILURE() << "setup went on";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()), "Another Tellur Server launcher is updating " +
                                                   options.root.string() +
                                                   ". Try again when it has finished.");
    }
    // The channel may be written only once the lock is held; otherwise this run would change a
    // root that another launcher is working on.
    EXPECT_FALSE(fs::exists(options.root / "channel.json"));
    EXPECT_FALSE(anyShortcut());
}

TEST_F(RunSetup, FailedUpdateCheckLeavesTheRootAndChannelButNoShortcut) {
    const auto store = dir() / "store";
    makeBuild(dir() / "build",
              {{"node.exe", "#!/bin/sh\nexit 0\n"}, {"services/hosting/main.mjs", "// server"}},
              TELLUR_TEST_LAUNCHER);
    // The build is published for live only, while the answer below picks dev. The server can
    // therefore be reached, but has nothing for the chosen channel.
    publish(store, dir() / "build", "1.0.0", "live", {"--level", "1"});
    NginxServer server(store);

    LaunchOptions options;
    options.root = dir() / "install" / "Tellur Server";
    options.server = server.url();
    ConsoleStreams console(" DEV \n");
    try {
        runSetup(options);
        ADD_FAILURE() << "setup went on";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Dev has no published build.");
    }
    EXPECT_EQ(options.channel, "dev") << "the prompted channel is kept in the options";
    // The prompt ends without a line break and the typed answer is not part of the output, so the
    // next message follows on the same line.
    EXPECT_EQ(console.output(), "[Tellur Server] Installing to " + options.root.string() + "\n" +
                                    kPrompt + "[Tellur Server] Channel: Dev\n");
    // The channel file is written before the update check can fail, while the version record and
    // the launcher would come after it.
    EXPECT_EQ(readFile(options.root / "channel.json"), R"({"channel":"dev"})");
    EXPECT_FALSE(fs::exists(options.root / "current.json"));
    EXPECT_FALSE(fs::exists(options.root / "TellurServer.exe"));
    EXPECT_FALSE(anyShortcut());
}

}  // namespace
}  // namespace tl::installer::testing
