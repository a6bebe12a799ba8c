/*
 * Pins what the server manifest parser accepts, what it refuses and which fault it reports when
 * there are several. Whole manifests are signed with the test key and parsed, while single entries
 * and lists go straight to parseManifestFile and parseManifestFiles as JSON values. The outcome is
 * compared as a message, or as a constant for the kind of JSON library error. The later tests use
 * those two functions as the reference: a whole manifest, which reads its entries without building
 * a tree, must give the same values and the same error text.
 */
#include "release/server_manifest.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure_of.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

// Both digests are well-formed: 64 lower-case hex digits. Tests derive wrong ones from them, with
// substr(1) for 63 digits and an appended digit for 65, so a change of length here would alter
// what those rows prove.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kBundle = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// Holds just the three members an entry cannot do without; leaving out any of them is refused.
// Encoding, bundle and patches are optional and are added by the tests about them.
nlohmann::json fileEntry(const std::string& path) {
    // 10u: the parser reads a non-negative integer as unsigned, and only that kind is a size.
    return {{"path", path}, {"size", 10u}, {"sha256", kDigest}};
}

// The baseline that parses. The tables change a fresh copy per row, so a refusal can be traced to
// that row's change. Some rows rely on node.exe being in the list, and on the launcher standing
// outside it.
nlohmann::json goodManifest() {
    return {{"product", "server"},
            {"version", "0.1.4"},
            {"launcher", fileEntry("TellurServer.exe")},
            {"files", nlohmann::json::array(
                          {fileEntry("node.exe"), fileEntry("services/hosting/main.mjs")})}};
}

// Signs exactly the bytes it then parses, so the signature holds and a failure comes from the
// content of the body. Faulty bodies must therefore be finished before they get here.
ServerManifest parseSigned(const std::string& body) {
    return parseServerManifest(signWithTestKey(body), kTestPublicKey);
}

// Leaves patches out of the comparison. A test that cares about them has to compare them itself,
// as the one on the JSON tree does for its single entries.
bool sameFile(const ManifestFile& a, const ManifestFile& b) {
    return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 &&
           a.packedSize == b.packedSize && a.bundle == b.bundle;
}

TEST(ParseServerManifest, ReadsEveryFieldOfAPublishedManifest) {
    const std::string body = readFile(std::string(TELLUR_TEST_FIXTURES) + "/release/server.json");
    const ServerManifest manifest = parseSigned(body);
    // Digests are looked up in the fixture's own JSON, while paths and sizes are spelled out
    // below. Regenerated digests need no change here; a changed size or order does.
    const auto json = nlohmann::json::parse(body);
    EXPECT_EQ(manifest.version, "0.1.4");
    EXPECT_EQ(manifest.notes, "Faster start-up.");
    ASSERT_TRUE(manifest.launcher.has_value());
    EXPECT_TRUE(sameFile(*manifest.launcher, ManifestFile{"TellurServer.exe", 1048576,
                                                          json["launcher"]["sha256"], 0, ""}));
    const auto& files = json["files"];
    // A packedSize of 0 and an empty bundle stand for "not given". The launcher appears here as
    // well as in its own member, and the two are read independently.
    const std::vector<ManifestFile> expected = {
        {"TellurServer.exe", 1048576, files[0]["sha256"], 0, ""},
        {"node.exe", 73400320, files[1]["sha256"], 25165824, ""},
        {"services/hosting/main.mjs", 4096, files[2]["sha256"], 0, ""},
        {"services/hosting/assets/logo (1).png", 0, files[3]["sha256"], 0, files[3]["bundle"]},
        // "packedSize" without "encoding" is not read.
        {"services/hosting/package.json", 312, files[4]["sha256"], 0, ""},
    };
    // Must stop the test on a mismatch, since the loop below indexes manifest.files by the
    // expected length.
    ASSERT_EQ(manifest.files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_TRUE(sameFile(manifest.files[i], expected[i]));
    }
}

// Shows what the parser lets pass. Unknown keys are ignored whatever their type, both at the top
// level and inside the launcher. The launcher's path may come back in the file list, even in other
// letter case, so the duplicate check runs among the listed files and does not include the
// launcher.
TEST(ParseServerManifest, AcceptsMinimalAndLenientForms) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    } cases[] = {
        {"no files", [](nlohmann::json& m) { m["files"] = nlohmann::json::array(); }},
        {"no notes", [](nlohmann::json& m) { m.erase("notes"); }},
        {"unknown keys",
         [](nlohmann::json& m) {
             m["channel"] = 5;
             m["launcher"]["mode"] = nullptr;
         }},
        {"launcher listed in files too",
         [](nlohmann::json& m) { m["files"].push_back(fileEntry("tellurserver.EXE")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json body = goodManifest();
        c.change(body);
        EXPECT_EQ(failureOf([&] { parseSigned(body.dump()); }), kNoFailure);
    }
    // The smallest accepted manifest: a version of one digit, a launcher of size 0 and an empty
    // list. Notes that are absent read as an empty string.
    const ServerManifest empty =
        parseSigned(R"({"product":"server","version":"1","files":[],)"
                    R"("launcher":{"path":"TellurServer.exe","size":0,"sha256":")" +
                    kDigest + "\"}}");
    EXPECT_TRUE(empty.files.empty());
    EXPECT_EQ(empty.notes, "");
}

// Two kinds of refusal are kept apart: a missing required key or a wrong JSON type mostly surfaces
// as the library's error, a bad value as a message of the parser. A missing product is the
// exception and gets the message. The version must also be usable as one path component, hence the
// path messages for "0.1/4" and "". The launcher's path must be exactly "TellurServer.exe", but
// the general file rules come first, so tools/TellurServer.exe is reported as disallowed.
TEST(ParseServerManifest, RefusesBadManifestsWithTheirMessages) {
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string expected;
    } cases[] = {
        {"product Server", [](nlohmann::json& m) { m["product"] = "Server"; },
         "Not a server manifest"},
        {"no product", [](nlohmann::json& m) { m.erase("product"); }, "Not a server manifest"},
        {"product checked first",
         [](nlohmann::json& m) {
             m.erase("product");
             m.erase("version");
         },
         "Not a server manifest"},
        {"product not a string", [](nlohmann::json& m) { m["product"] = 1; }, kTypeError},
        {"no version", [](nlohmann::json& m) { m.erase("version"); }, kOutOfRange},
        {"version 0.1/4", [](nlohmann::json& m) { m["version"] = "0.1/4"; },
         "Invalid manifest path"},
        {"version empty", [](nlohmann::json& m) { m["version"] = ""; },
         "Invalid manifest path component"},
        {"version a number", [](nlohmann::json& m) { m["version"] = 14; }, kTypeError},
        {"no launcher", [](nlohmann::json& m) { m.erase("launcher"); }, kOutOfRange},
        {"launcher not an object", [](nlohmann::json& m) { m["launcher"] = "TellurServer.exe"; },
         kTypeError},
        {"no files", [](nlohmann::json& m) { m.erase("files"); }, kOutOfRange},
        {"files an object", [](nlohmann::json& m) { m["files"] = nlohmann::json::object(); },
         "Expected manifest file array"},
        {"notes a number", [](nlohmann::json& m) { m["notes"] = 3; }, kTypeError},
        {"launcher lower case",
         [](nlohmann::json& m) { m["launcher"]["path"] = "tellurserver.exe"; },
         "Invalid server launcher path"},
        {"launcher in a folder",
         [](nlohmann::json& m) { m["launcher"]["path"] = "bin/TellurServer.exe"; },
         "Invalid server launcher path"},
        {"launcher refused file",
         [](nlohmann::json& m) { m["launcher"]["path"] = "tools/TellurServer.exe"; },
         "Disallowed release file: tools/TellurServer.exe"},
        // The launcher path is judged only after every file entry and the notes.
        {"bad file entry before launcher path",
         [](nlohmann::json& m) {
             m["launcher"]["path"] = "bin/TellurServer.exe";
             m["files"].push_back(fileEntry("drivers/x.sys"));
         },
         "Disallowed release file: drivers/x.sys"},
        {"duplicate before launcher path",
         [](nlohmann::json& m) {
             m["launcher"]["path"] = "x.exe";
             // Collides with the node.exe of goodManifest, as paths are compared without regard to
             // case.
             m["files"].push_back(fileEntry("NODE.exe"));
         },
         "Duplicate manifest path"},
        {"bad notes before launcher path",
         [](nlohmann::json& m) {
             m["launcher"]["path"] = "x.exe";
             m["notes"] = nlohmann::json::array();
         },
         kTypeError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json body = goodManifest();
        c.change(body);
        EXPECT_EQ(failureOf([&] { parseSigned(body.dump()); }), c.expected);
    }
}

// A channel's manifest carries its release counter and, when the store expires, its expiry;
// the build's own manifest carries neither.
TEST(ParseServerManifest, ReadsTheReleaseCounterAndTheExpiry) {
    using std::chrono::sys_days;
    using namespace std::chrono_literals;
    const sys_days day{std::chrono::year{2027} / 1 / 20};
    const struct {
        // Kept as raw text because a JSON value would lose the spelling that is being tested: 1e2
        // would be written back as 100.0.
        std::string members;  // JSON members added to a good manifest
        std::string expected;
        std::optional<std::uint64_t> released;
        std::optional<std::chrono::sys_seconds> expires;
    } cases[] = {
        {"", kNoFailure, std::nullopt, std::nullopt},
        {R"("released":0)", kNoFailure, 0u, std::nullopt},
        {R"("released":18446744073709551615)", kNoFailure, 18446744073709551615u, std::nullopt},
        {R"("released":7,"expires":"2027-01-20T08:30:00Z")", kNoFailure, 7u, day + 8h + 30min},
        {R"("expires":"2027-01-20T10:30:00+02:00")", kNoFailure, std::nullopt, day + 8h + 30min},
        {R"("released":-1)", "Invalid manifest release counter"},
        {R"("released":1.0)", "Invalid manifest release counter"},
        {R"("released":1e2)", "Invalid manifest release counter"},
        {R"("released":"7")", "Invalid manifest release counter"},
        {R"("released":null)", "Invalid manifest release counter"},
        {R"("released":18446744073709551616)", "Invalid manifest release counter"},
        {R"("expires":"2027-01-20")", "Invalid manifest expiry time"},
        {R"("expires":"2027-01-20 08:30:00Z")", "Invalid manifest expiry time"},
        {R"("expires":"2027-02-30T08:30:00Z")", "Invalid manifest expiry time"},
        {R"("expires":1800000000)", "Invalid manifest expiry time"},
        {R"("expires":null)", "Invalid manifest expiry time"},
        {R"("released":"x","expires":"x")", "Invalid manifest release counter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        std::string body = goodManifest().dump();
        // Cuts off the closing brace of the dumped object, appends the members and closes it
        // again. With "released":0 the body then ends in ,"released":0}. The empty row is left as
        // it is, since a bare comma would not be JSON.
        if (!c.members.empty())
            body = body.substr(0, body.size() - 1) + "," + c.members + "}";
        ServerManifest manifest;
        EXPECT_EQ(failureOf([&] { manifest = parseSigned(body); }), c.expected);
        // A refused manifest has no fields to compare. The last row of the table has both members
        // wrong and expects the counter's message, so the counter is judged before the expiry.
        if (c.expected != kNoFailure)
            continue;
        // The counter covers the full unsigned 64-bit range. 18446744073709551615 is its largest
        // value, and one more is no longer read as an integer, so it is refused instead of
        // wrapping to 0. An absent counter stays nullopt and is distinct from 0.
        EXPECT_EQ(manifest.released, c.released);
        EXPECT_EQ(manifest.expires, c.expires);
    }
}

// Valid JSON that is not an object fails with a type error, since members cannot be looked up in
// it. Two objects in a row are no JSON document at all and fail in parsing, so text after the
// first object is not silently dropped.
TEST(ParseServerManifest, BodyThatIsNoObjectOrNoJsonFailsInTheLibrary) {
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"[]", kTypeError},
        {"null", kTypeError},
        {"\"server\"", kTypeError},
        {goodManifest().dump() + goodManifest().dump(), kParseError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(failureOf([&] { parseSigned(c.body); }), c.expected);
    }
    // A newline at the end would mean nothing to a JSON parser, but it was added after signing.
    // The refusal has to come from the signature check, which covers the text as it arrived.
    const std::string good = signWithTestKey(goodManifest().dump());
    EXPECT_EQ(failureOf([&] { parseServerManifest(good + "\n", kTestPublicKey); }),
              "Manifest signature rejected");
}

// The last two members are what the parsed entry must hold, and they are compared only when no
// failure is expected. Their defaults suit an entry that is neither packed nor bundled, so most
// rows leave them out.
struct EntryCase {
    std::string entry;     // JSON text of one file entry
    std::string expected;  // failure, or kNoFailure
    std::uint64_t packedSize = 0;
    std::string bundle;
};

// Completes a path and a digest with the members under test. Size is not included, so a caller has
// to give it. Working in text lets a row repeat a member or write a number as 1e3, which a JSON
// value could not keep.
std::string entry(const std::string& members) {
    return "{\"path\":\"data/a.bin\",\"sha256\":\"" + kDigest + "\"" +
           (members.empty() ? "" : ",") + members + "}";
}

// Runs rows through parseManifestFile directly, with no signature or manifest around them. Parsing
// the JSON text happens inside the call being watched, so a typing error in a row shows up as an
// unexpected failure and not as a crash of the test.
void expectEntries(const std::vector<EntryCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        ManifestFile file;
        EXPECT_EQ(failureOf([&] { file = parseManifestFile(nlohmann::json::parse(c.entry)); }),
                  c.expected);
        if (c.expected == kNoFailure) {
            EXPECT_EQ(file.packedSize, c.packedSize);
            EXPECT_EQ(file.bundle, c.bundle);
        }
    }
}

// What counts is the kind of number the library read, not its value. 10.0 and 1e3 are whole but
// read as floating point, -0 reads as signed, and 18446744073709551616 is one past the 64-bit
// range and becomes floating point too; all are refused. The digest must have exactly 64 digits,
// and a single capital F is enough to refuse it.
TEST(ParseManifestFile, SizeMustBeAnUnsignedIntegerAndTheDigestLowerCaseHex) {
    const std::string upper = "9F86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    expectEntries({
        {entry(R"("size":0)"), kNoFailure},
        {entry(R"("size":18446744073709551615)"), kNoFailure},
        {entry(R"("size":18446744073709551616)"), "Invalid manifest file metadata"},
        {entry(R"("size":-1)"), "Invalid manifest file metadata"},
        {entry(R"("size":-0)"), "Invalid manifest file metadata"},
        {entry(R"("size":1.5)"), "Invalid manifest file metadata"},
        {entry(R"("size":1e3)"), "Invalid manifest file metadata"},
        {entry(R"("size":10.0)"), "Invalid manifest file metadata"},
        {entry(R"("size":"10")"), "Invalid manifest file metadata"},
        {entry(R"("size":null)"), "Invalid manifest file metadata"},
        {R"({"path":"a","size":1,"sha256":")" + upper + "\"}", "Invalid manifest file metadata"},
        {R"({"path":"a","size":1,"sha256":")" + kDigest.substr(1) + "\"}",
         "Invalid manifest file metadata"},
        {R"({"path":"a","size":1,"sha256":")" + kDigest + "0\"}", "Invalid manifest file metadata"},
        {R"({"path":"a","size":1,"sha256":""})", "Invalid manifest file metadata"},
        {R"({"path":"a","size":1,"sha256":5})", kTypeError},
        {R"({"path":"a","sha256":")" + kDigest + "\"}", kOutOfRange},
        {R"({"path":"a","size":1})", kOutOfRange},
        {R"([])", kTypeError},
        {R"("data/a.bin")", kTypeError},
        {R"(null)", kTypeError},
    });
}

// Rows with two faults name the one that must win. Together they fix this order: the digest is
// looked up, size and digest are judged, the path is looked up and checked, the refused list is
// applied, and then come encoding and bundle. Moving a check changes which message a publisher
// sees for the same entry.
TEST(ParseManifestFile, ChecksRunInTheirFixedOrder) {
    expectEntries({
        // sha256 is looked up before the size is judged.
        {R"({"size":-1,"path":"a"})", kOutOfRange},
        {R"({"size":-1,"sha256":5})", kTypeError},
        // metadata before path
        {R"({"size":-1,"path":"../x","sha256":")" + kDigest + "\"}",
         "Invalid manifest file metadata"},
        {R"({"size":1,"sha256":")" + kDigest + "\"}", kOutOfRange},
        {R"({"size":1,"path":7,"sha256":")" + kDigest + "\"}", kTypeError},
        // path rules before the refused list
        {R"({"size":1,"path":"tools/../a.sys","sha256":")" + kDigest + "\"}",
         "Invalid manifest path"},
        // refused list before encoding
        {R"({"size":1,"path":"a.sys","encoding":"gzip","sha256":")" + kDigest + "\"}",
         "Disallowed release file: a.sys"},
        // encoding before bundle
        {entry(R"("size":1,"encoding":"gzip","packedSize":5,"bundle":"x")"),
         "Invalid manifest file encoding"},
    });
}

// The mere presence of "encoding" switches the check on, so null is refused and not taken as
// absent. The packed size is looked up before the encoding's name is judged: gzip without a
// packedSize gives the library's missing-key error, not the encoding message. The packed size is
// not held against the plain size, as the largest 64-bit value passes for a file of 5000 bytes.
TEST(ParseManifestFile, EncodingNeedsZstdAndAPositivePackedSize) {
    expectEntries({
        {entry(R"("size":5000,"encoding":"zstd","packedSize":1200)"), kNoFailure, 1200},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":18446744073709551615)"), kNoFailure,
         18446744073709551615ull},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":0)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"gzip","packedSize":1200)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"ZSTD","packedSize":1200)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":null,"packedSize":1200)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":["zstd"],"packedSize":1200)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":-5)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":1.5)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":1e3)"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"zstd","packedSize":"1200")"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"encoding":"zstd")"), kOutOfRange},
        {entry(R"("size":5000,"encoding":"gzip")"), kOutOfRange},
        // Without "encoding" the packed size is never read.
        {entry(R"("size":5000,"packedSize":1200)"), kNoFailure, 0},
        {entry(R"("size":5000,"packedSize":"junk")"), kNoFailure, 0},
    });
}

// A bundle and an encoding exclude each other, but an empty bundle counts as none and may stand
// beside zstd. Null is not a way to say "none": it is a type error, as a number is.
TEST(ParseManifestFile, BundleIsEmptyOrLowerCaseHexOnPlainEntries) {
    expectEntries({
        {entry(R"("size":1,"bundle":")" + kBundle + "\""), kNoFailure, 0, kBundle},
        {entry(R"("size":1,"bundle":"")"), kNoFailure},
        {entry(R"("size":1,"encoding":"zstd","packedSize":9,"bundle":"")"), kNoFailure, 9},
        {entry(R"("size":1,"encoding":"zstd","packedSize":9,"bundle":")" + kBundle + "\""),
         "Invalid download bundle"},
        {entry(R"("size":1,"bundle":")" + kBundle.substr(1) + "\""), "Invalid download bundle"},
        {entry(R"("size":1,"bundle":")" + kBundle + "a\""), "Invalid download bundle"},
        {entry(R"("size":1,"bundle":"A)" + kBundle.substr(1) + "\""), "Invalid download bundle"},
        {entry(R"("size":1,"bundle":7)"), kTypeError},
        {entry(R"("size":1,"bundle":null)"), kTypeError},
    });
}

TEST(ParseManifestFile, PatchesNameDistinctBasesWithTheirExactSizes) {
    // Strings of one repeated digit are valid digests for this purpose, as just the length and the
    // alphabet are checked.
    const std::string base1(64, '1'), base2(64, '2');
    // Takes the packed size as JSON text, so that rows can pass 1.5, -1 or a quoted "12" as well
    // as a proper number.
    auto patch = [](const std::string& from, const std::string& packed) {
        return "{\"from\":\"" + from + "\",\"packedSize\":" + packed + "}";
    };
    auto withPatches = [](const std::string& list) {
        return entry(R"("size":5000,"patches":)" + list);
    };
    // Eight distinct bases at most.
    std::string eight;
    std::vector<ManifestPatch> eightPatches;
    // Builds the same eight patches twice, as expected values and as JSON, with digests that
    // differ in their last digit alone.
    for (char last : std::string("01234567")) {
        eightPatches.push_back({std::string(63, 'a') + last, 1});
        eight += (eight.empty() ? "" : ",") + patch(eightPatches.back().from, "1");
    }
    // The ninth base ends in 9 and so differs from the other eight. The count is then its one
    // fault, and the refusal cannot come from a repeated base.
    const std::string nine = eight + "," + patch(std::string(63, 'a') + "9", "1");
    // Faults inside a patch, a missing key or wrong type included, all get the encoding message,
    // unlike the same faults in the entry itself, which surface as library errors. A base may be
    // named once across both lists: base1 in patches and again in segmentedPatches is refused,
    // though the two patches differ. Null is refused as a list, while an empty list equals none.
    const struct {
        std::string entry;
        std::string expected;
        std::vector<ManifestPatch> patches;
    } cases[] = {
        {withPatches("[" + patch(base1, "1200") + "," + patch(base2, "7") + "]"),
         kNoFailure,
         {{base1, 1200}, {base2, 7}}},
        {withPatches("[]"), kNoFailure, {}},
        {entry(R"("size":5000)"), kNoFailure, {}},
        // Other keys of a patch are left for later launchers.
        {withPatches(R"([{"from":")" + base1 + R"(","packedSize":3,"level":19}])"),
         kNoFailure,
         {{base1, 3}}},
        {withPatches("[" + eight + "]"), kNoFailure, eightPatches},
        {withPatches("[" + nine + "]"), "Invalid manifest file encoding"},
        {withPatches("{}"), "Invalid manifest file encoding"},
        {withPatches("null"), "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1, "1") + "," + patch(base1, "2") + "]"),
         "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1, "0") + "]"), "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1, "-1") + "]"), "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1, "1.5") + "]"), "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1, "\"12\"") + "]"), "Invalid manifest file encoding"},
        {withPatches("[" + patch(base1.substr(1), "1") + "]"), "Invalid manifest file encoding"},
        {withPatches("[" + patch("A" + base1.substr(1), "1") + "]"),
         "Invalid manifest file encoding"},
        {withPatches(R"([{"packedSize":1}])"), "Invalid manifest file encoding"},
        {withPatches(R"([{"from":")" + base1 + R"("}])"), "Invalid manifest file encoding"},
        {withPatches(R"([{"from":7,"packedSize":1}])"), "Invalid manifest file encoding"},
        {withPatches(R"(["x"])"), "Invalid manifest file encoding"},
        {withPatches("[[]]"), "Invalid manifest file encoding"},
        // bundle before patches
        {entry(R"("size":1,"bundle":"x","patches":7)"), "Invalid download bundle"},
        // Patches in segments have a list of their own, after the others, each with its
        // segment length.
        {entry(R"("size":5000,"patches":[)" + patch(base1, "9") +
               R"(],"segmentedPatches":[{"from":")" + base2 +
               R"(","packedSize":4,"segment":536870912}])"),
         kNoFailure,
         {{base1, 9, 0}, {base2, 4, 536870912}}},
        {entry(R"("size":5000,"segmentedPatches":[)" + patch(base1, "9") + "]"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"segmentedPatches":[{"from":")" + base1 +
               R"(","packedSize":4,"segment":0}])"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"patches":[)" + patch(base1, "9") +
               R"(],"segmentedPatches":[{"from":")" + base1 +
               R"(","packedSize":4,"segment":100}])"),
         "Invalid manifest file encoding"},
        {entry(R"("size":5000,"segmentedPatches":{})"), "Invalid manifest file encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        ManifestFile file;
        EXPECT_EQ(failureOf([&] { file = parseManifestFile(nlohmann::json::parse(c.entry)); }),
                  c.expected);
        if (c.expected != kNoFailure)
            continue;
        ASSERT_EQ(file.patches.size(), c.patches.size());
        for (std::size_t i = 0; i < c.patches.size(); ++i) {
            EXPECT_EQ(file.patches[i].from, c.patches[i].from);
            EXPECT_EQ(file.patches[i].packedSize, c.patches[i].packedSize);
            // Patches from the plain list have segment 0. That value marks them as unsegmented,
            // which is why a segmented patch that gives 0 itself is refused.
            EXPECT_EQ(file.patches[i].segment, c.patches[i].segment);
        }
    }
}

// The rows draw the edges of the refused list. A ".sys" ending counts in either letter case, and a
// folder named tools counts at any depth shown, but a file named tools does not. Names that begin
// with "extract-" or "cue4parse" count when they belong to the file and not to its folder.
// Extract.exe and extract.dll must match whole, so extractor.exe and extract.exe.config pass.
TEST(ParseManifestFile, RefusesDriversToolsAndExtractors) {
    const struct {
        std::string path;
        bool refused;
    } cases[] = {
        {"drivers/Filter.SYS", true},
        {"a.sys", true},
        {"Tools/run.bat", true},
        {"tools/x", true},
        {"bin/tools/a.dll", true},
        {"a/b/TOOLS/c", true},
        {"x/Extract-Data.bin", true},
        {"data/Extract-All.exe", true},
        {"Extract.EXE", true},
        {"lib/extract.dll", true},
        {"lib/cue4parse.natives.dll", true},
        {"CUE4Parse-Natives.dll", true},
        {"toolset/a.exe", false},
        {"bin/tools", false},
        {"tools", false},
        {"mytools/a", false},
        {"extract.exe.config", false},
        {"extract-x/readme.txt", false},
        {"cue4parse-data/readme.txt", false},
        {"a.sys.bak", false},
        {"extractor.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Tests the rule alone and then through the parser, so the parser cannot stop applying it
        // unnoticed. The message repeats the path as written, capitals included.
        EXPECT_EQ(isRefusedReleaseFile(c.path), c.refused);
        EXPECT_EQ(failureOf([&] { parseManifestFile(fileEntry(c.path)); }),
                  c.refused ? "Disallowed release file: " + c.path : kNoFailure);
    }
}

// The library's text is searched for the quoted key, because the error kind alone would not tell
// which lookup failed.
TEST(ParseManifestFile, MissingKeysAreNamedByTheLibrary) {
    const struct {
        std::string entry;
        std::string key;
    } cases[] = {
        {R"({"path":"a","sha256":")" + kDigest + "\"}", "'size'"},
        {R"({"path":"a","size":1})", "'sha256'"},
        {R"({"size":1,"sha256":")" + kDigest + "\"}", "'path'"},
        {entry(R"("size":1,"encoding":"zstd")"), "'packedSize'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        try {
            parseManifestFile(nlohmann::json::parse(c.entry));
            // Without this a call that returns normally would pass, as there would be no exception
            // to examine. An exception of another type is not caught here and fails the test by
            // itself.
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::out_of_range& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.key));
        }
    }
}

// What parsing failed with, the library's own text included, or "" when it returned.
template <typename Call>
std::string exactFailureOf(Call&& call) {
    // Keeps the whole text, where kTypeError and its like stand for a kind of error. Two ways of
    // reading the same entry can thus be held to the same wording.
    try {
        call();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The manifest reads its entries as they are parsed, without a JSON tree of the body; what
// it makes of them must be what the tree would give, entry by entry and for the whole list.
TEST(ParseServerManifest, ReadsItsEntriesAsTheJsonTreeWouldGiveThem) {
    const std::string base = "9a271f2a916b0b6ee6cecb2426f0b3206ef074578be55d9bc94f6f3fe3ab86aa";
    // The patch also carries an unread member "x" with a "from" of its own inside. A reader that
    // follows keys without tracking depth would take 1 for the base.
    const std::string patches = R"([{"from":")" + base + R"(","packedSize":9,"x":[{"from":1}]}])";
    // The expected outcome is not written down here but worked out from the tree, so a row can be
    // added without stating whether it is valid. With repeated members the last one decides: size
    // {"a":1} followed by 7 reads as 7, while 7 followed by "7" is refused. The string holding
    // brackets and the late "size" after six other members must not disturb the reading either.
    const std::string entries[] = {
        entry(R"("size":5)"),
        entry(R"("size":5,"encoding":"zstd","packedSize":3)"),
        entry(R"("size":5,"bundle":")" + kBundle + "\""),
        entry(R"("size":5,"patches":)" + patches),
        entry(R"("size":5,"segmentedPatches":[{"from":")" + base +
              R"(","packedSize":4,"segment":100}])"),
        // Members no launcher reads, of every shape, and repeated members: the last counts.
        entry(R"("size":5,"mode":{"files":[1,{"a":[]}]},"tags":[[],{}],"n":null,"f":1.5)"),
        entry(R"("size":{"a":1},"size":7)"),
        entry(R"("size":7,"size":"7")"),
        entry(R"("size":5,"encoding":"zstd","packedSize":3,"encoding":"gzip")"),
        // Refusals, each with the message the tree's entry gets.
        entry(R"("size":-5)"),
        entry(R"("size":5.0)"),
        entry(R"("size":5,"encoding":"zstd")"),
        entry(R"("size":5,"encoding":null,"packedSize":3)"),
        entry(R"("size":5,"bundle":7)"),
        entry(R"("size":5,"patches":{"from":1})"),
        entry(R"("size":5,"patches":[1,2])"),
        R"({"path":"a","sha256":")" + kDigest + "\"}",
        R"({"path":7,"size":1,"sha256":")" + kDigest + "\"}",
        R"({"path":"a/../b","size":1,"sha256":")" + kDigest + "\"}",
        R"({"path":"tools/x.exe","size":1,"sha256":")" + kDigest + "\"}",
        R"({"size":1,"sha256":")" + kDigest + "\"}",
        "{}",
        "[]",
        "[{\"path\":\"a\"}]",
        "7",
        "\"data/a.bin\"",
        "null",
        // At the edges of the plain form a publisher writes, and just past them.
        entry(R"("size":0)"),
        entry(R"("size":18446744073709551615)"),
        entry(R"("size":18446744073709551616)"),
        entry(R"("size":5,"packedSize":0,"encoding":"zstd","bundle":"")"),
        entry(R"("size":5,"a":1,"b":"],{\"x\":[","c":3,"d":4,"e":5,"f":6)"),
        entry(R"("a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"size":5)"),
        entry(R"("size":5,"path":"data/b.bin")"),
        entry(R"("size":5,"note":"\\")"),
        entry(R"("size":5,"note":"\u005c")"),
        entry(R"( "size" : 5 )"),
        R"({"path":"caf\u00e9","size":1,"sha256":")" + kDigest + "\"}",
        "{\"path\":\"caf\xc3\xa9\",\"size\":1,\"sha256\":\"" + kDigest + "\"}",
        "{\"path\":\"a\x7f\",\"size\":1,\"sha256\":\"" + kDigest + "\"}",
    };
    for (const std::string& text : entries) {
        SCOPED_TRACE(text);
        ManifestFile fromTree;
        // The reference result. It has to come from parseManifestFile itself, so that a rule
        // changed there is expected of the whole manifest as well.
        const std::string treeFailure =
            exactFailureOf([&] { fromTree = parseManifestFile(nlohmann::json::parse(text)); });
        // Puts the entry's text into the body unchanged, since dumping it would drop repeated
        // members and odd spacing. It stands second, after a valid node.exe, so the entry under
        // test is files[1] and no path in the table collides with it.
        const std::string signedBody = R"({"product":"server","version":"0.1.4","launcher":)" +
                                       fileEntry("TellurServer.exe").dump() + R"(,"files":[)" +
                                       fileEntry("node.exe").dump() + "," + text + "]}";
        ServerManifest manifest;
        // Two empty texts mean that both ways accepted the entry. Otherwise the messages must
        // agree to the letter.
        EXPECT_EQ(exactFailureOf([&] { manifest = parseSigned(signedBody); }), treeFailure);
        if (!treeFailure.empty())
            continue;
        ASSERT_EQ(manifest.files.size(), 2u);
        const ManifestFile& read = manifest.files[1];
        EXPECT_TRUE(sameFile(read, fromTree));
        ASSERT_EQ(read.patches.size(), fromTree.patches.size());
        for (std::size_t i = 0; i < read.patches.size(); ++i) {
            EXPECT_EQ(read.patches[i].from, fromTree.patches[i].from);
            EXPECT_EQ(read.patches[i].packedSize, fromTree.patches[i].packedSize);
            EXPECT_EQ(read.patches[i].segment, fromTree.patches[i].segment);
        }
    }

    // Where "files" stands, how often, and what else looks like it.
    const std::string a = fileEntry("a").dump();
    const std::string b = fileEntry("b").dump();
    const std::string head = R"({"product":"server","version":"0.1.4","launcher":)" +
                             fileEntry("TellurServer.exe").dump();
    const std::string bodies[] = {
        head + R"(,"files":[)" + a + "," + b + "]}",
        head + R"(,"files":[)" + a + R"(],"files":[)" + b + "]}",
        head + R"(,"files":[)" + a + R"(,)" + a + R"(],"files":[)" + b + "]}",
        head + R"(,"files":[)" + a + R"(],"files":7})",
        head + R"(,"files":{"files":[)" + a + "]}}",
        head + R"(,"other":{"files":[)" + a + R"(]},"files":[)" + b + "]}",
        head + R"(,"other":[[)" + a + R"(]],"files":[[],)" + b + "]}",
        head + R"(,"files":[)" + a + R"(,{"path":"A","size":1,"sha256":")" + kDigest + "\"}]}",
        head + R"(,"files":[]})",
        head + "}",
        // Keys and strings that only look like the array or its ends.
        head + R"(,"fil\u0065s":[)" + a + R"(],"files":[)" + b + "]}",
        head + R"(,"files":[)" + a + R"(],"fil\u0065s":[)" + b + "]}",
        head + R"(,"files":[)" + a + R"(],"fil\u0065s":[]})",
        head + R"(,"note":"\"files\":[","files":[)" + a + "," + b + "]}",
        head + R"(,"files":[)" + a + R"(,{"path":"c","size":1,"sha256":")" + kDigest +
            R"(","x":"]\\","y":"\\\"],"}])" + "}",
        head + " , \"files\" : [ " + a + " , " + b + " ] }",
    };
    for (const std::string& text : bodies) {
        SCOPED_TRACE(text);
        // Parsed outside the guarded call: these bodies must all be valid JSON, and one that is
        // not ends the test here. Broken bodies are tested separately below.
        const nlohmann::json tree = nlohmann::json::parse(text);
        std::vector<ManifestFile> fromTree;
        const std::string treeFailure =
            exactFailureOf([&] { fromTree = parseManifestFiles(tree.at("files")); });
        ServerManifest manifest;
        EXPECT_EQ(exactFailureOf([&] { manifest = parseSigned(text); }), treeFailure);
        if (!treeFailure.empty())
            continue;
        ASSERT_EQ(manifest.files.size(), fromTree.size());
        for (std::size_t i = 0; i < fromTree.size(); ++i)
            EXPECT_TRUE(sameFile(manifest.files[i], fromTree[i]));
    }
}

// However many entries a manifest has and wherever its fault stands, a body that is no JSON
// fails with the library's own message for the whole body.
TEST(ParseServerManifest, BodyThatIsNoJsonAmongItsEntriesFailsAsTheLibrarySays) {
    // Puts 3000 valid entries ahead of the fault, so the reader has handled many of them before it
    // meets it. The text ends in a comma, so another entry must follow to complete the list.
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += fileEntry("data/f" + std::to_string(i)).dump() + ",";
    const std::string head = R"({"product":"server","version":"0.1.4","launcher":)" +
                             fileEntry("TellurServer.exe").dump() + R"(,"files":[)" + many;
    const std::string last = fileEntry("z").dump();
    // The faults stand in different places: between entries, after the list, after the whole
    // object, inside an entry and in the notes behind the list. The last body also holds a byte
    // that is not UTF-8. Entries read before the fault must not lead to another message than the
    // library's.
    const std::string bodies[] = {
        head + last + ",]}",
        head + "," + last + "]}",
        head + last + "]} x",
        head + last + "x]}",
        head + last + " 1]}",
        head + last + "]",
        head + R"({"path":"z","size":01,"sha256":")" + kDigest + "\"}]}",
        head + R"({"path":"z","size":1,"sha256":")" + kDigest + "\",}]}",
        head + R"({"path":"z\q","size":1,"sha256":")" + kDigest + "\"}]}",
        head + last + R"(],"notes":"\x"})",
        head + last + R"(],"notes":tru})",
        head + "{\"path\":\"\xff\",\"size\":1}]}",
    };
    for (const std::string& body : bodies) {
        // Shows the last 120 characters, where the bodies differ. The whole text is far longer
        // than that, so the subtraction cannot go below zero.
        SCOPED_TRACE(body.substr(body.size() - 120));
        // The library's text gives the position of the fault within the body. A parser that handed
        // it one entry at a time would report another position and fail the comparison.
        const std::string expected =
            exactFailureOf([&] { nlohmann::json parsed = nlohmann::json::parse(body); });
        // Guards the comparison below: if a body were valid by mistake, two empty texts would
        // match and prove nothing.
        ASSERT_NE(expected, "");
        EXPECT_EQ(exactFailureOf([&] { parseSigned(body); }), expected);
    }

    // The same entries, whole: every one is read, in order, and a repeated path is found
    // however far apart the two stand.
    const ServerManifest manifest = parseSigned(head + last + "]}");
    // The 3000 numbered entries and z make 3001. Numbering starts at 0, so index and name agree:
    // files[1234] is data/f1234.
    ASSERT_EQ(manifest.files.size(), 3001u);
    EXPECT_EQ(manifest.files[1234].path, "data/f1234");
    EXPECT_EQ(manifest.files.back().path, "z");
    // Repeats the very first path in capitals, 3000 places later. The search for duplicates must
    // cover the whole list and ignore case, not just compare neighbours.
    EXPECT_EQ(failureOf([&] { parseSigned(head + fileEntry("DATA/F0").dump() + "]}"); }),
              "Duplicate manifest path");
    EXPECT_EQ(
        failureOf([&] {
            // This body has two faults, and con stands before the repeated data/f1, so the
            // reserved name is reported. The list version below follows the same order.
            parseSigned(head + fileEntry("con").dump() + "," + fileEntry("data/f1").dump() + "]}");
        }),
        "Reserved manifest path component");
}

// Paths that differ in case alone are duplicates, wherever they stand in the list: x, y, X is
// refused like a, a. A path that merely begins like another, such as data/a.txt.bak, is not. A
// value that is no array gets the parser's message, but a number inside an array fails as an
// entry, with the library's type error.
TEST(ParseManifestFiles, KeepsOrderAndRefusesCaseInsensitiveDuplicates) {
    const auto files = [](std::initializer_list<const char*> paths) {
        nlohmann::json array = nlohmann::json::array();
        for (const char* path : paths)
            array.push_back(fileEntry(path));
        return array;
    };
    const struct {
        nlohmann::json files;
        std::string expected;
    } cases[] = {
        {nlohmann::json::array(), kNoFailure},
        {files({"data/a.txt", "data/a.txt.bak", "b"}), kNoFailure},
        {files({"Data/A.txt", "data/a.TXT"}), "Duplicate manifest path"},
        {files({"x", "y", "X"}), "Duplicate manifest path"},
        {files({"a", "a"}), "Duplicate manifest path"},
        // An entry fault before the duplicate is reported first.
        {files({"a", "con", "a"}), "Reserved manifest path component"},
        {nlohmann::json::object(), "Expected manifest file array"},
        {nlohmann::json("a"), "Expected manifest file array"},
        {nlohmann::json(nullptr), "Expected manifest file array"},
        {nlohmann::json::array({1}), kTypeError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.dump());
        std::vector<ManifestFile> parsed;
        EXPECT_EQ(failureOf([&] { parsed = parseManifestFiles(c.files); }), c.expected);
        if (c.expected == kNoFailure) {
            ASSERT_EQ(parsed.size(), c.files.size());
            // Comparing by index against the input proves the order, which a comparison of sets
            // would miss.
            for (std::size_t i = 0; i < parsed.size(); ++i)
                EXPECT_EQ(parsed[i].path, c.files[i]["path"]);
        }
    }
}

}  // namespace
}  // namespace tl::installer::testing
