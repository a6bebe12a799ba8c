#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "publish/publish_test_support.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

unsigned modeOf(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// The base64 lines of a PEM file: what must never show up in any output.
std::vector<std::string> secretLines(const std::string& pem) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < pem.size()) {
        const auto end = pem.find('\n', start);
        const std::string line = pem.substr(start, end - start);
        if (!line.empty() && line.rfind("-----", 0) != 0)
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

void expectNoSecret(const ChildResult& result, const std::string& pem) {
    for (const auto& line : secretLines(pem)) {
        EXPECT_EQ(result.output.find(line), std::string::npos)
            << "private key material on standard output";
        EXPECT_EQ(result.errors.find(line), std::string::npos)
            << "private key material on standard error";
    }
    EXPECT_EQ(result.output.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(result.errors.find("PRIVATE KEY"), std::string::npos);
}

bool isPublicKeyLine(const std::string& text) {
    return text.size() == 65 && text.back() == '\n' &&
           text.find_first_not_of("0123456789abcdef") == 64;
}

class Keys : public PublishTest {};

TEST_F(Keys, KeygenWritesAnOwnerOnlyKeyAndPrintsItsPublicHalf) {
    const auto keyFile = dir() / "release.pem";
    const auto made = runPublishTool({"keygen", "--key", keyFile.string()});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    EXPECT_TRUE(isPublicKeyLine(made.output)) << made.output;
    EXPECT_EQ(modeOf(keyFile), 0600u);
    const std::string pem = readFile(keyFile);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    expectNoSecret(made, pem);

    const auto again = runPublishTool({"pubkey", "--key", keyFile.string()});
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, made.output);
    expectNoSecret(again, pem);

    const auto other = runPublishTool({"keygen", "--key", (dir() / "other.pem").string()});
    EXPECT_NE(other.output, made.output) << "two key pairs alike";
}

TEST_F(Keys, KeygenNeverReplacesAnExistingFile) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a key", [](const auto& p) { writeFile(p, readFile(testPrivateKeyPath())); }},
        {"an empty file", [](const auto& p) { writeFile(p, ""); }},
        {"a link to nowhere",
         [this](const auto& p) { std::filesystem::create_symlink(dir() / "nowhere", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keyFile = dir() / ("existing-" + std::to_string(&c - cases.data()));
        c.make(keyFile);
        const std::string before = std::filesystem::exists(keyFile) ? readFile(keyFile) : "";
        const auto result = runPublishTool({"keygen", "--key", keyFile.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "tellur-publish: " + keyFile.string() +
                                     " already exists; a key file is never replaced\n");
        if (std::filesystem::exists(keyFile)) {
            EXPECT_EQ(readFile(keyFile), before);
        }
        EXPECT_FALSE(std::filesystem::exists(dir() / "nowhere"));
    }
}

TEST_F(Keys, AKeyOthersCanReachIsRefusedByEveryCommand) {
    const auto keyFile = dir() / "open.pem";
    writeFile(keyFile, readFile(testPrivateKeyPath()));
    writeFile(build() / "TellurServer.exe", "launcher");
    const std::string pem = readFile(keyFile);
    const std::vector<std::vector<std::string>> commands = {
        {"pubkey", "--key", keyFile.string()},
        {"add", "--key", keyFile.string(), "--store", store().string(), "--version", "1", "--from",
         build().string()},
        {"release", "--key", keyFile.string(), "--store", store().string(), "--version", "1",
         "--channel", "live"},
        {"publish", "--key", keyFile.string(), "--store", store().string(), "--version", "1",
         "--from", build().string(), "--channel", "live"},
    };
    for (const unsigned mode : {0640u, 0604u, 0620u, 0602u, 0610u, 0601u, 0644u, 0666u}) {
        ASSERT_EQ(::chmod(keyFile.c_str(), mode), 0);
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + " with mode " + std::to_string(mode));
            const auto result = runPublishTool(command);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.errors,
                      "tellur-publish: the private key " + keyFile.string() +
                          " is accessible by others; allow its owner only (chmod 600 " +
                          keyFile.string() + ")\n");
            expectNoSecret(result, pem);
            EXPECT_FALSE(std::filesystem::exists(store()));
        }
    }
    for (const unsigned mode : {0600u, 0400u, 0700u}) {
        ASSERT_EQ(::chmod(keyFile.c_str(), mode), 0);
        const auto result = runPublishTool({"pubkey", "--key", keyFile.string()});
        EXPECT_EQ(result.exitCode, 0) << mode << result.errors;
        EXPECT_EQ(result.output, std::string(kTestPublicKey) + "\n");
    }
}

TEST_F(Keys, AKeyInsideTheBuildOrTheStoreIsNeverPublished) {
    makeBuild(build(), {{"node.exe", "n"}, {"services/hosting/main.mjs", "m"}}, {});
    writeFile(build() / "TellurServer.exe", "launcher");
    std::filesystem::create_directories(store());
    const std::string b = build().string(), s = store().string();
    struct Case {
        std::string name;
        std::filesystem::path keyFile;
        std::vector<std::string> arguments;  // without --key
        std::string folder;                  // as the message names it
    };
    const std::vector<Case> cases = {
        {"in the build",
         build() / "release.pem",
         {"add", "--store", s, "--version", "1", "--from", b},
         b},
        {"deep in the build",
         build() / "services/keys/release.pem",
         {"publish", "--store", s, "--version", "1", "--from", b, "--channel", "live"},
         b},
        {"in the build named through the store",
         build() / "release.pem",
         {"add", "--store", s, "--version", "1", "--from", s + "/../build"},
         s + "/../build"},
        {"in the store",
         store() / "release.pem",
         {"add", "--store", s, "--version", "1", "--from", b},
         s},
        {"in the store on release",
         store() / "release.pem",
         {"release", "--store", s + "/", "--version", "1", "--channel", "live"},
         s + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.keyFile, readFile(testPrivateKeyPath()));
        ::chmod(c.keyFile.c_str(), 0600);
        auto arguments = c.arguments;
        arguments.insert(arguments.end(), {"--key", c.keyFile.string()});
        const auto result = runPublishTool(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.errors, "tellur-publish: the private key " + c.keyFile.string() +
                                     " lies inside " + c.folder +
                                     ", which is published; keep it elsewhere\n");
        EXPECT_FALSE(std::filesystem::exists(store() / "blobs"));
        std::filesystem::remove(c.keyFile);
    }
    // A name that only begins like the build folder's is beside it, not in it.
    const auto beside = dir() / "build-keys.pem";
    writeFile(beside, readFile(testPrivateKeyPath()));
    ::chmod(beside.c_str(), 0600);
    const auto result = runPublishTool(
        {"add", "--key", beside.string(), "--store", s, "--version", "1", "--from", b});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST_F(Keys, FilesThatHoldNoUsableKey) {
    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"garbage", "not a key at all\n"},
        {"a cut key", readFile(testPrivateKeyPath()).substr(0, 60)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keyFile = dir() / (c.name + ".pem");
        writeFile(keyFile, c.content);
        ::chmod(keyFile.c_str(), 0600);
        const auto result = runPublishTool({"pubkey", "--key", keyFile.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.errors.rfind(
                      "tellur-publish: The private key is not an Ed25519 key in PEM form", 0),
                  0u)
            << result.errors;
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << "one line";
        if (!c.content.empty()) {
            EXPECT_EQ(result.errors.find(c.content.substr(0, 20)), std::string::npos);
        }
    }
    const auto missing = runPublishTool({"pubkey", "--key", (dir() / "absent.pem").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.errors,
              "tellur-publish: no private key file " + (dir() / "absent.pem").string() + "\n");
}

}  // namespace
}  // namespace tl::installer::testing
