#include <gtest/gtest.h>

#include "publish/publish_test_support.h"

namespace tl::installer::testing {
namespace {

class CommandLine : public PublishTest {};

TEST_F(CommandLine, HelpForTheToolAndEachCommand) {
    struct Case {
        std::vector<std::string> arguments;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {{"--help"}, "Usage: tellur-publish COMMAND [OPTIONS]"},
        {{"-h"}, "Usage: tellur-publish COMMAND [OPTIONS]"},
        {{"help"}, "Usage: tellur-publish COMMAND [OPTIONS]"},
        {{"help", "add"},
         "Usage: tellur-publish add --key FILE --store DIR --version V --from BUILD [--notes "
         "TEXT]"},
        {{"keygen", "--help"}, "Usage: tellur-publish keygen --key FILE"},
        {{"pubkey", "-h"}, "Usage: tellur-publish pubkey --key FILE"},
        {{"add", "--key", "x", "--help"},
         "Usage: tellur-publish add --key FILE --store DIR --version V --from BUILD [--notes "
         "TEXT]"},
        {{"release", "--help"},
         "Usage: tellur-publish release --key FILE --store DIR --channel live|dev --version V"},
        {{"publish", "--help"},
         "Usage: tellur-publish publish --key FILE --store DIR --version V --from BUILD"},
        {{"verify", "--help"}, "Usage: tellur-publish verify --store DIR --public-key HEX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        const auto result = runPublishTool(c.arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine);
        EXPECT_EQ(result.errors, "");
    }
}

TEST_F(CommandLine, UsageErrorsExitWithTwoAndOneLine) {
    const std::string k = key();
    const std::string s = store().string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"sign"}, "unknown command 'sign'"},
        {{"help", "sign"}, "unknown command 'sign'"},
        {{"keygen", "--key"}, "keygen: --key needs a value"},
        {{"keygen", "--key", "a", "--key", "b"}, "keygen: --key given twice"},
        {{"keygen", "--key=a", "--store", "b"}, "keygen: unknown option --store"},
        {{"pubkey", "key.pem"}, "pubkey: unexpected argument 'key.pem'"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b", "--level", "0"},
         "--level must be a number from 1 to 22"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b", "--level", "19x"},
         "--level must be a number from 1 to 22"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b", "--channel", "live"},
         "add: unknown option --channel"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b", "--patch-from-versions",
          "-1"},
         "--patch-from-versions must be a number from 0 to 100"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b", "--patch-from-versions",
          "101"},
         "--patch-from-versions must be a number from 0 to 100"},
        {{"publish", "--key", k, "--store", s, "--version", "1", "--from", "b", "--channel", "live",
          "--patch-from-versions", "2x"},
         "--patch-from-versions must be a number from 0 to 100"},
        {{"add", "--key", k, "--store", s, "--version", "1", "--from", "b",
          "--patch-from-versions="},
         "--patch-from-versions must be a number from 0 to 100"},
        {{"release", "--key", k, "--store", s, "--version", "1", "--channel", "beta"},
         "--channel must be live or dev"},
        {{"publish", "--key", k, "--store", s, "--version", "1", "--from", "b", "--channel",
          "stable"},
         "--channel must be live or dev"},
        {{"verify", "--store", s, "--public-key", std::string(64, 'A')},
         "--public-key must be 64 lower-case hexadecimal characters"},
        {{"verify", "--store", s, "--public-key", "abc"},
         "--public-key must be 64 lower-case hexadecimal characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = runPublishTool(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "tellur-publish: " + c.message + " (see tellur-publish --help)\n");
    }
    EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(CommandLine, OptionsAlsoTakeTheirValueAfterAnEqualsSign) {
    makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "m"}}, {});
    writeFile(build() / "TellurServer.exe", "launcher");
    const auto result =
        runPublishTool({"publish", "--key=" + key(), "--store=" + store().string(), "--version=1",
                        "--from=" + build().string(), "--channel=dev", "--notes=a=b", "--level=3"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(readFile(store() / "dev/server.json").find("\"notes\":\"a=b\""), std::string::npos);
}

}  // namespace
}  // namespace tl::installer::testing
