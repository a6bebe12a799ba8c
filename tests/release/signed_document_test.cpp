/*
 * Checks how a signed document is opened: 128 lower-case hex characters of signature, one line
 * feed, then the body, which comes back as parsed JSON. The tests sign bodies with
 * signWithTestKey, and the refusal tests change one part and compare the failure text that
 * failureOf returns. Their cases pin the order of the checks: the shape of the envelope comes
 * first, then the hex of signature and key, then the signature itself. That order decides which
 * message a document with several faults gets.
 */
#include "release/signed_document.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "support/failure_of.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

const std::string kBody = R"({"product":"server","version":"0.1.4"})";

// The document needs at least 128 characters, as the range is taken without a length check. Digits
// stay as they are, so the result differs from the input only if the signature holds a letter.
std::string upperCaseSignature(std::string document) {
    std::transform(document.begin(), document.begin() + 128, document.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return document;
}

// Replaces a byte and inserts nothing, so the offsets of the other bytes stay valid; the offset
// must lie below the document's size.
std::string withByte(std::string document, std::size_t offset, char byte) {
    document[offset] = byte;
    return document;
}

TEST(VerifySignedDocument, ReturnsTheParsedBodyOfAGoodDocument) {
    const struct {
        std::string body;
        nlohmann::json expected;
    } cases[] = {
        {kBody, nlohmann::json::parse(kBody)},
        {"0", nlohmann::json(0)},                  // the shortest envelope: a one-byte body
        {"[1,2]", nlohmann::json::array({1, 2})},  // the caller judges the shape
        {" \t\r\n{\"a\":1}\n\r\t ", nlohmann::json::object({{"a", 1}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string document = signWithTestKey(c.body);
        // 129 is the 128 signature characters plus the line feed, so the body "0" makes a document
        // of 130 bytes.
        ASSERT_EQ(document.size(), 129 + c.body.size());
        EXPECT_EQ(verifySignedDocument(document, kTestPublicKey), c.expected);
    }
}

TEST(VerifySignedDocument, RefusesFaultyEnvelopesWithTheirMessages) {
    const std::string good = signWithTestKey(kBody);
    const std::string signatureLine = good.substr(0, 129);
    // The documents reported as missing lack a line feed at offset 128 or a body after it, and
    // this is found before the hex is judged: 129 times 'Z' is missing, not malformed. The
    // tampered body turns 0.1.4 into 0.1.5, because the third byte from the end is the 4; it stays
    // valid JSON, so only the signature can catch it. The flipped digit stays lower-case hex and
    // so gets past the format check.
    const struct {
        const char* name;
        std::string document;
        std::string expected;
    } cases[] = {
        {"empty", "", "Missing manifest signature"},
        {"signature line without body (129 bytes)", signatureLine, "Missing manifest signature"},
        {"short and not hex", std::string(100, 'Z'), "Missing manifest signature"},
        {"129 bytes of garbage", std::string(129, 'Z'), "Missing manifest signature"},
        {"CRLF after the signature", good.substr(0, 128) + "\r\n" + kBody,
         "Missing manifest signature"},
        {"no line feed at 128", withByte(good, 128, ' '), "Missing manifest signature"},
        {"upper-case hex signature", upperCaseSignature(good), "Malformed signature or public key"},
        {"non-hex byte in signature", withByte(good, 5, 'g'), "Malformed signature or public key"},
        {"space in signature", withByte(good, 127, ' '), "Malformed signature or public key"},
        {"tampered body", withByte(good, good.size() - 3, '5'), "Manifest signature rejected"},
        {"unsigned trailing newline", good + "\n", "Manifest signature rejected"},
        {"flipped signature byte", withByte(good, 0, good[0] == '0' ? '1' : '0'),
         "Manifest signature rejected"},
        {"signature of another body", good.substr(0, 129) + "{}", "Manifest signature rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { verifySignedDocument(c.document, kTestPublicKey); }), c.expected);
    }
}

TEST(VerifySignedDocument, RefusesAMalformedPublicKeyOnlyAfterTheSignatureText) {
    const std::string good = signWithTestKey(kBody);
    std::string upperKey(kTestPublicKey);
    std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string key(kTestPublicKey);
    // Each key misses the form of 64 lower-case hex characters in one way: empty, 63 long, 65
    // long, upper case, or with a first character that is not hex.
    for (const std::string& badKey :
         {std::string(), key.substr(0, 63), key + "0", upperKey, "x" + key.substr(1)}) {
        SCOPED_TRACE("key \"" + badKey + "\"");
        EXPECT_EQ(failureOf([&] { verifySignedDocument(good, badKey); }),
                  "Malformed signature or public key");
        // The envelope's own faults are reported first.
        EXPECT_EQ(failureOf([&] { verifySignedDocument(good.substr(0, 129), badKey); }),
                  "Missing manifest signature");
    }
    // A well-formed key of someone else rejects the signature.
    const std::string otherKey(64, 'a');
    EXPECT_EQ(failureOf([&] { verifySignedDocument(good, otherKey); }),
              "Manifest signature rejected");
}

TEST(VerifySignedDocument, SignedBodyMustBeExactlyOneStrictJsonValue) {
    // Each body is signed as it stands, so the signature holds and the failure comes from parsing.
    // The explicit lengths keep the NUL bytes, at which a plain literal would end: "{} " is 3
    // bytes, the NUL 1 and the second object 7, which makes 11.
    for (const std::string& body :
         {std::string(R"({"a":1}{"b":2})"), std::string("[1] [2]"), std::string("{\"a\":1} x"),
          std::string("/*c*/{}"), std::string("{} // note"), std::string("{\"a\":1,}"),
          std::string("   "), std::string("{\"a\":\"\xff\"}"), std::string("0 0"),
          // The library stops at a NUL byte; what follows still counts.
          std::string("{}\0", 3), std::string("{} \0{\"a\":1}", 11), std::string("0\0", 2),
          std::string("{\"a\":\"\0\"}", 9), std::string("\0", 1)}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(failureOf([&] { verifySignedDocument(signWithTestKey(body), kTestPublicKey); }),
                  kParseError);
    }
}

TEST(ReleasePublicKey, IsTheKeyThisBinaryWasBuiltToTrust) {
    // The tests link the build that trusts the test key, so test documents verify against it.
    EXPECT_EQ(releasePublicKey, kTestPublicKey);
    EXPECT_EQ(verifySignedDocument(signWithTestKey("{}"), releasePublicKey),
              nlohmann::json::object());
}

}  // namespace
}  // namespace tl::installer::testing
