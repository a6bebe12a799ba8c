// README.md's signing-key steps, run as they are written against a real store: the real
// publisher signs, nginx serves, and the real launcher installs; a leaked signing key is
// revoked and launchers that saw the revocation refuse what it signs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/release_store.h"
#include "support/served_store.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// The ```sh blocks of the README section whose heading is `heading`, in order.
std::vector<std::string> readmeBlocks(const std::string& heading) {
    std::ifstream readme(fs::path(TELLUR_SOURCE_DIR) / "README.md");
    std::vector<std::string> blocks;
    std::string line;
    bool inSection = false, inBlock = false;
    while (std::getline(readme, line)) {
        if (line.rfind("#", 0) == 0 && !inBlock) {
            inSection = line == heading;
            continue;
        }
        if (!inSection)
            continue;
        if (line == "```sh") {
            inBlock = true;
            blocks.emplace_back();
        } else if (line == "```") {
            inBlock = false;
        } else if (inBlock) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

class SigningKeysStory : public ServedStoreTest {
  protected:
    SigningKeysStory() { fs::create_directories(dir() / "keys"); }

    // One README block in a shell, with the tool on PATH and the section's variables set.
    void runBlock(const std::string& block) {
        ChildOptions options;
        options.workingFolder = dir();
        options.environment = {
            {"PATH", fs::path(TELLUR_PUBLISH_TOOL).parent_path().string() + ":/usr/bin:/bin"},
            {"ROOT_KEY", privateTestKey(dir() / "offline").string()},
            {"SIGNING_KEY", (dir() / "keys" / "signing.pem").string()},
            {"NEW_SIGNING_KEY", (dir() / "keys" / "new-signing.pem").string()},
            {"STORE", store_.string()},
            {"BUILD", buildOf("1.0.0").string()},
            {"NEXT_BUILD", buildOf("1.0.1").string()},
            {"SIGNING_PUBLIC", publicOf("signing.pem")},
            {"NEW_SIGNING_PUBLIC", publicOf("new-signing.pem")},
        };
        const ChildResult result = runChild("/bin/sh", {"-ec", block}, options);
        ASSERT_EQ(result.exitCode, 0) << block << result.errors;
    }

    // What the block that made the key printed, as a later block of the same shell has it.
    std::string publicOf(const std::string& keyName) const {
        const fs::path key = dir() / "keys" / keyName;
        if (!fs::exists(key))
            return "";
        const ChildResult result = runPublishTool({"pubkey", "--key", key.string()});
        return result.output.substr(0, 64);
    }

    ChildResult once(const std::string& server) {
        return runLauncher({"--once", "--root", (dir() / "root").string(), "--server", server});
    }
};

TEST_F(SigningKeysStory, ALeakedSigningKeyIsRevokedAndReleasesGoOnWithANewOne) {
    const auto blocks = readmeBlocks("### Signing keys: the root key stays offline");
    ASSERT_EQ(blocks.size(), 4u);

    runBlock(blocks[0]);  // a signing key, delegated to
    runBlock(blocks[1]);  // 1.0.0 published with it
    ChildResult result = once(nginx_.url());
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find("Installed 1.0.0."), std::string::npos);

    // Whoever took the signing key keeps a copy of the store as it was then.
    const fs::path stolen = dir() / "stolen";
    fs::copy(store_, stolen, fs::copy_options::recursive);

    runBlock(blocks[2]);  // a new signing key, the channel released again, the old key revoked
    result = once(nginx_.url());
    ASSERT_EQ(result.exitCode, 0) << result.errors;

    // The leaked key still signs, in the stolen copy, whose keys.json still names it.
    const ChildResult forged = runPublishTool(
        {"publish", "--key", (dir() / "keys" / "signing.pem").string(), "--store", stolen.string(),
         "--version", "6.6.6", "--from", buildOf("1.0.1").string(), "--channel", "live"});
    ASSERT_EQ(forged.exitCode, 0) << forged.errors;
    NginxServer attacker(stolen);
    result = once(attacker.url());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("Manifest signature rejected: not signed by the signing keys of "
                                 "keys.json version 3"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(readFile(dir() / "root" / "current.json"), "{\"version\":\"1.0.0\"}");

    runBlock(blocks[3]);  // releases go on with the new key
    result = once(nginx_.url());
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.output.find("Installed 1.0.1."), std::string::npos);
}

}  // namespace
}  // namespace tl::installer::testing
