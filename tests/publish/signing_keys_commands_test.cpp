/*
 * Exercises the commands that let a root key hand signing over to other keys. keygen makes key
 * pairs, delegate names the signers in a numbered keys.json, revoke removes one, and rotate-root
 * passes the root role to a new key. Releases are then signed by a named signer, and verify and
 * status follow the numbered versions from the first root onwards. The order matters: a signer has
 * to be delegated before it can release, and a version added before it is released.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/publish_test_support.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

class SigningKeysCommands : public PublishTest {
  protected:
    SigningKeysCommands() {
        makeBuild(build(), {{"node.exe", "node"}, {"services/hosting/main.mjs", "main"}},
                  TELLUR_TEST_LAUNCHER);
        fs::create_directories(dir() / "keys");
        signerA = keygen("a.pem");
        signerB = keygen("b.pem");
    }

    // Writes a new private key to the named file and returns the public key, which is the first 64
    // characters the tool prints. Tests pass private keys as file paths and signers as these
    // hexadecimal strings. A failure is recorded with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::string keygen(const std::string& name) {
        const ChildResult result =
            runPublishTool({"keygen", "--key", (dir() / "keys" / name).string()});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.output.substr(0, 64);
    }
    std::string keyFile(const std::string& name) const { return (dir() / "keys" / name).string(); }

    ChildResult delegate(const std::string& rootKey, const std::string& signers) const {
        return runPublishTool(
            {"delegate", "--root-key", rootKey, "--store", store().string(), "--signers", signers});
    }
    // Signs with the fixture's own root key, so it fits only tests that have not rotated the root.
    ChildResult revoke(const std::string& signer) const {
        return runPublishTool(
            {"revoke", "--root-key", key(), "--store", store().string(), "--signer", signer});
    }
    ChildResult releaseWith(const std::string& signingKey) const {
        return runPublishTool({"release", "--key", signingKey, "--store", store().string(),
                               "--channel", "live", "--version", "1.0.0"});
    }

    std::string signerA, signerB;
};

TEST_F(SigningKeysCommands, RefuseWhatLaunchersWouldRefuseAndWriteNothing) {
    ASSERT_EQ(delegate(key(), signerA + "," + signerB).exitCode, 0);
    ASSERT_EQ(addVersion("1.0.0").exitCode, 0);
    ASSERT_EQ(releaseWith(keyFile("a.pem")).exitCode, 0);
    const std::string otherRoot = keygen("other-root.pem");

    // The commands run while this array is being filled, one after another and before the first
    // check in the loop. They all meet the same state: version 1 names both signers, and live is
    // signed by signerA.
    const struct {
        const char* name;
        ChildResult result;
        int exitCode;
        std::string message;
    } cases[] = {
        {"another root key", delegate(keyFile("other-root.pem"), signerA), 1,
         "is not the root of keys.json version 1"},
        {"a signer that is no key", delegate(key(), signerA + ",nothex"), 2,
         "--signers must be public keys of 64 lower-case hexadecimal characters"},
        {"revoking a key not named", revoke(otherRoot), 1,
         "is not among the signing keys of keys.json version 1"},
        {"revoking the key the channel is signed by", revoke(signerA), 1,
         "is signed by the key being revoked"},
        {"releasing with a key not named", releaseWith(keyFile("other-root.pem")), 1,
         "is not among the signing keys of keys.json version 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.exitCode, c.exitCode) << c.result.errors;
        EXPECT_NE(c.result.errors.find(c.message), std::string::npos) << c.result.errors;
    }
    // The delegation at the start wrote version 1. Any delegate or revoke that had gone through
    // would have added version 2, so its absence covers all the refused ones at once.
    EXPECT_FALSE(fs::exists(store() / "keys" / "2.json"));
    EXPECT_EQ(verify().exitCode, 0) << verify().output;

    // Released again with the other key, the first can go; the last one never does.
    ASSERT_EQ(releaseWith(keyFile("b.pem")).exitCode, 0);
    // live now carries signerB's signature, so nothing served depends on signerA any more.
    // Removing it leaves signerB alone, which is why the next revocation has to fail.
    ASSERT_EQ(revoke(signerA).exitCode, 0);
    const ChildResult last = revoke(signerB);
    EXPECT_EQ(last.exitCode, 1);
    EXPECT_NE(last.errors.find("would leave no signing key"), std::string::npos);
    EXPECT_EQ(verify().exitCode, 0) << verify().output;
}

TEST_F(SigningKeysCommands, VerifyFollowsTheChainOfRootsAndReportsABrokenOne) {
    ASSERT_EQ(delegate(key(), signerA).exitCode, 0);
    ASSERT_EQ(addVersion("1.0.0").exitCode, 0);
    ASSERT_EQ(releaseWith(keyFile("a.pem")).exitCode, 0);
    const std::string newRoot = keygen("new-root.pem");
    const ChildResult rotated =
        runPublishTool({"rotate-root", "--root-key", key(), "--new-root-key",
                        keyFile("new-root.pem"), "--store", store().string()});
    ASSERT_EQ(rotated.exitCode, 0) << rotated.errors;
    EXPECT_EQ(verify().exitCode, 0) << verify().output;
    // The old root no longer signs for the store.
    EXPECT_EQ(delegate(key(), signerA).exitCode, 1);
    ASSERT_EQ(delegate(keyFile("new-root.pem"), signerA + "," + signerB).exitCode, 0);
    EXPECT_EQ(verify().exitCode, 0) << verify().output;
    const ChildResult status = runPublishTool(
        {"status", "--store", store().string(), "--public-key", std::string(kTestPublicKeyText)});
    EXPECT_EQ(status.exitCode, 0) << status.output;
    // Version 3 comes from three changes: the first delegation, the rotation and the second
    // delegation. status is given the public key of the first root yet names the new one, so it
    // must have followed the chain. Keys are shortened to 16 of their 64 characters.
    EXPECT_NE(status.output.find("signing keys: keys.json version 3, root " +
                                 newRoot.substr(0, 16) + "..., " + signerA.substr(0, 16) + "... " +
                                 signerB.substr(0, 16) + "..., expires "),
              std::string::npos)
        << status.output;

    // Version 2 is the rotation, the link through which the old root vouches for the new one.
    // Without it, version 3 is signed by a root that version 1 knows nothing about.
    fs::remove(store() / "keys" / "2.json");
    const ChildResult broken = verify();
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.output.find("the chain of signing keys breaks at"), std::string::npos)
        << broken.output;
}

}  // namespace
}  // namespace tl::installer::testing
