/*
 * Checks the reading of keys.json, a signed list of signing keys, and the checks on its version
 * and expiry. A document is one or more signature lines followed by the body, and each signature
 * covers that exact text, so the same string has to be signed and appended. parseSigningKeys gets
 * the root key trusted so far and demands its signature, plus a second one when the body names
 * another root. Version and expiry are judged by separate functions, to which the tests pass the
 * accepted keys and the current time as arguments.
 */
#include "release/signing_keys.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release/release_time.h"
#include "support/failure_of.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

using std::chrono::sys_seconds;

// The parse result is dereferenced unchecked, so the text must be a valid time.
sys_seconds at(const char* text) {
    return *parseRfc3339Time(text);
}

// GoogleTest builds a new fixture for each test, so the key pairs differ from run to run and the
// expected messages have to be put together from them.
class SigningKeysTest : public ::testing::Test {
  protected:
    // The body of keys.json under `root`, naming the signing keys `keys`.
    static std::string body(std::uint64_t version, const std::string& root,
                            const std::vector<std::string>& keys,
                            const char* expires = "2030-01-01T00:00:00Z") {
        // A braced list of pairs that each start with a string becomes a JSON object. An empty
        // `keys` still writes an empty array and does not drop the field, which is what the case
        // without signing keys relies on.
        return nlohmann::json{
            {"version", version}, {"expires", expires}, {"root", root}, {"keys", keys}}
            .dump();
    }

    GeneratedKey oldRoot = generateKey();
    GeneratedKey newRoot = generateKey();
    GeneratedKey signer = generateKey();
};

TEST_F(SigningKeysTest, ReadsADocumentSignedByTheTrustedRoot) {
    const std::string text = body(3, oldRoot.publicKeyHex, {signer.publicKeyHex});
    const SigningKeys keys =
        parseSigningKeys(signatureLine(oldRoot, text) + text, oldRoot.publicKeyHex);
    EXPECT_EQ(keys.version, 3u);
    EXPECT_EQ(keys.expires, at("2030-01-01T00:00:00Z"));
    EXPECT_EQ(keys.root, oldRoot.publicKeyHex);
    EXPECT_EQ(keys.keys, std::vector<std::string>{signer.publicKeyHex});
}

TEST_F(SigningKeysTest, AChangeOfRootNeedsTheSignaturesOfBothRoots) {
    // The body hands trust from oldRoot to newRoot. Both signatures are made over the body alone
    // and not over each other, which is why their lines can stand in either order.
    const std::string text = body(4, newRoot.publicKeyHex, {signer.publicKeyHex});
    const std::string byOld = signatureLine(oldRoot, text);
    const std::string byNew = signatureLine(newRoot, text);
    const std::string leftWithout =
        "Manifest signature rejected: keys.json is not signed by the root key this launcher "
        "trusts (" +
        oldRoot.publicKeyHex.substr(0, 16) + "...)";
    const std::string withoutNew =
        "Manifest signature rejected: keys.json hands trust to the root key " +
        newRoot.publicKeyHex.substr(0, 16) + "... without its signature";
    // Without the old root's signature the document is refused with the message about the trusted
    // root, even if the new root has signed. Two lines by the same key do not count as two roots.
    const struct {
        const char* name;
        std::string document;
        std::string expected;
    } cases[] = {
        {"both, old first", byOld + byNew + text, kNoFailure},
        {"both, new first", byNew + byOld + text, kNoFailure},
        {"the old root only", byOld + text, withoutNew},
        {"the new root only", byNew + text, leftWithout},
        {"the new root twice", byNew + byNew + text, leftWithout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { parseSigningKeys(c.document, oldRoot.publicKeyHex); }),
                  c.expected);
    }
    // The result carries the root named in the body, not the one passed in.
    EXPECT_EQ(parseSigningKeys(byOld + byNew + text, oldRoot.publicKeyHex).root,
              newRoot.publicKeyHex);
}

TEST_F(SigningKeysTest, RefusesFaultyDocuments) {
    const auto signedByOld = [&](const std::string& text) {
        return signatureLine(oldRoot, text) + text;
    };
    const std::string good = body(1, oldRoot.publicKeyHex, {signer.publicKeyHex});
    std::string changedBody = signedByOld(good);
    // Overwrites the closing brace, so the body is both changed after signing and broken JSON. The
    // message expected below is the one about the signature, so that fault has to be reported
    // ahead of the parse error.
    changedBody.back() = ' ';
    // From the case "not an object" on, the documents carry a valid signature, so the refusal
    // comes from their contents. The cases without expiry or root write out their own JSON,
    // because body() fills in all four fields. The upper-case key has the right length of 64, so
    // only its case is at fault.
    const struct {
        const char* name;
        std::string document;
        std::string expected;
    } cases[] = {
        {"no signature line", good, "Missing manifest signature"},
        {"signature line only", signatureLine(oldRoot, good), "Missing manifest signature"},
        {"body changed after signing", changedBody,
         "Manifest signature rejected: keys.json is not signed by the root key this launcher "
         "trusts (" +
             oldRoot.publicKeyHex.substr(0, 16) + "...)"},
        {"not an object", signedByOld("[1]"), "Invalid keys.json: not an object"},
        {"version 0", signedByOld(body(0, oldRoot.publicKeyHex, {signer.publicKeyHex})),
         "Invalid keys.json: no version above 0"},
        {"no expiry",
         signedByOld(nlohmann::json{
             {"version", 1}, {"root", oldRoot.publicKeyHex}, {"keys", {signer.publicKeyHex}}}
                         .dump()),
         "Invalid keys.json: no expiry time"},
        {"no root",
         signedByOld(nlohmann::json{
             {"version", 1}, {"expires", "2030-01-01T00:00:00Z"}, {"keys", {signer.publicKeyHex}}}
                         .dump()),
         "Invalid keys.json: no root key"},
        {"no signing keys", signedByOld(body(1, oldRoot.publicKeyHex, {})),
         "Invalid keys.json: no signing keys"},
        {"an upper-case key", signedByOld(body(1, oldRoot.publicKeyHex, {std::string(64, 'A')})),
         "Invalid keys.json: a key is not 64 lower-case hex characters"},
        {"malformed JSON", signedByOld("{"), kParseError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { parseSigningKeys(c.document, oldRoot.publicKeyHex); }),
                  c.expected);
    }
}

TEST(SigningKeysVersion, OnlyAHigherVersionReplacesTheAcceptedOne) {
    // Only the version is set and the other fields keep their defaults, so two values of the same
    // version are equal in every field.
    const auto version = [](std::uint64_t v) { return SigningKeys{.version = v}; };
    EXPECT_EQ(failureOf([&] { checkSigningKeysVersion(version(4), version(3)); }), kNoFailure);
    EXPECT_EQ(failureOf([&] { checkSigningKeysVersion(version(2), version(3)); }),
              "Signing keys are older than the ones already accepted here: version 2 is lower "
              "than 3.");
    // Equal contents do not help: the two values are the same here and are still refused. A caller
    // that may meet the accepted document again has to recognise it before this call.
    EXPECT_EQ(failureOf([&] { checkSigningKeysVersion(version(3), version(3)); }),
              "Signing keys version 3 differs from the one already accepted here under the same "
              "version.");
}

TEST(SigningKeysExpiry, AreRefusedFromTheirExpiryOn) {
    // The keys hold strictly before `expires`: 08:29:59 passes, and the second 08:30:00 itself is
    // already too late.
    const SigningKeys keys{.expires = at("2027-01-20T08:30:00Z")};
    EXPECT_EQ(failureOf([&] { checkSigningKeysExpiry(keys, at("2027-01-20T08:29:59Z")); }),
              kNoFailure);
    EXPECT_EQ(failureOf([&] { checkSigningKeysExpiry(keys, at("2027-01-20T08:30:00Z")); }),
              "Signing keys expired at 2027-01-20T08:30:00Z.");
}

}  // namespace
}  // namespace tl::installer::testing
