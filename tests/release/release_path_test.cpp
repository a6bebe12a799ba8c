/*
 * Checks which paths a release manifest may contain, and that two spellings of one file are
 * noticed. Most tests hand a table to expectCases(), which calls validateReleasePath() and
 * compares the failure message, or the returned path if it was accepted. The tables also fix the
 * order of the checks, since a path with several faults must give one particular message. The
 * final test feeds CaseInsensitivePaths a sequence of paths in which each result depends on those
 * added before.
 */
#include "release/release_path.h"

#include <string>

#include <gtest/gtest.h>

#include "support/failure_of.h"

namespace tl::installer::testing {
namespace {

struct PathCase {
    std::string path;
    std::string expected;  // failure message, or kNoFailure for an accepted path
};

// singleComponent is passed on unchanged and applies to the whole table; with true, a path may not
// contain a slash.
void expectCases(const std::vector<PathCase>& cases, bool singleComponent) {
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        std::string returned;
        EXPECT_EQ(failureOf([&] {
                      returned = validateReleasePath(nlohmann::json(c.path), singleComponent);
                  }),
                  c.expected);
        // Compared only on acceptance, because a refused path throws before anything is assigned
        // to returned.
        if (c.expected == kNoFailure) {
            EXPECT_EQ(returned, c.path);
        }
    }
}

// Case, spaces and a leading dot are kept as they are. Length is not limited here: the last path
// has 10001 characters.
TEST(ValidateReleasePath, AcceptsPathsUnchanged) {
    expectCases({{"services/hosting/main.mjs", kNoFailure},
                 {"node.exe", kNoFailure},
                 {"0.1.4", kNoFailure},
                 {".env", kNoFailure},
                 {"a b/c (1)/d+e,f[2]!'g.txt", kNoFailure},
                 {"MixedCase/Keeps_Its-Case@1.TXT", kNoFailure},
                 {"0.1/4", kNoFailure},
                 {std::string(5000, 'a') + "/" + std::string(5000, 'b'), kNoFailure}},
                false);
}

// The search for ".." covers the whole text, so "a..b" is refused although no component is "..".
// Characters outside ASCII are refused too, as the two bytes of the accented letter show. The zero
// byte needs the explicit length 8, or the string would end after "nul" and test a device name
// instead.
TEST(ValidateReleasePath, RefusesBadCharactersDotsAndSlashesBeforeComponents) {
    expectCases({{"a\\b", "Invalid manifest path"},
                 {"C:/x", "Invalid manifest path"},
                 {"a?b", "Invalid manifest path"},
                 {"caf\xc3\xa9.txt", "Invalid manifest path"},
                 {"a*b", "Invalid manifest path"},
                 {"a\"b", "Invalid manifest path"},
                 {"a<b>", "Invalid manifest path"},
                 {"a|b", "Invalid manifest path"},
                 {"a#b", "Invalid manifest path"},
                 {"50%", "Invalid manifest path"},
                 {"a&b", "Invalid manifest path"},
                 {"tab\there", "Invalid manifest path"},
                 {std::string("nul\0byte", 8), "Invalid manifest path"},
                 {"..", "Invalid manifest path"},
                 {"../x", "Invalid manifest path"},
                 {"a/../b", "Invalid manifest path"},
                 {"a..b", "Invalid manifest path"},
                 // Character and ".." faults win over any component fault.
                 {"/a\\b", "Invalid manifest path"},
                 {"con/..", "Invalid manifest path"},
                 {"a/b:", "Invalid manifest path"}},
                false);
}

// An empty path counts as one empty component, and a slash at either end or a doubled one creates
// another. Windows drops a dot or space at the end of a name, so "a." and "a" would mean the same
// file there.
TEST(ValidateReleasePath, RefusesEmptyComponentsAndTrailingDotOrSpace) {
    expectCases({{"", "Invalid manifest path component"},
                 {"/a", "Invalid manifest path component"},
                 {"a/", "Invalid manifest path component"},
                 {"a//b", "Invalid manifest path component"},
                 {"/", "Invalid manifest path component"},
                 {".", "Invalid manifest path component"},
                 {"a./b", "Invalid manifest path component"},
                 {"a /b", "Invalid manifest path component"},
                 {"a/b ", "Invalid manifest path component"},
                 {" ", "Invalid manifest path component"}},
                false);
}

// Windows reserves these names whatever their case or extension. The part before the first dot is
// what counts, without trailing spaces: "Aux.tar.gz" is judged as "Aux" and "nul .log" as "nul".
TEST(ValidateReleasePath, RefusesReservedDeviceNamesInAnyComponent) {
    expectCases({{"CON", "Reserved manifest path component"},
                 {"con.txt", "Reserved manifest path component"},
                 {"Aux.tar.gz", "Reserved manifest path component"},
                 {"nul .log", "Reserved manifest path component"},
                 {"x/Prn/y", "Reserved manifest path component"},
                 {"COM1", "Reserved manifest path component"},
                 {"lpt9.dat", "Reserved manifest path component"},
                 {"com0", "Reserved manifest path component"},
                 {"a/b/LpT5", "Reserved manifest path component"}},
                false);
}

// The device name has to match in full: "com10" has a digit too many, "lpt" has none, and ".con"
// has nothing before its first dot.
TEST(ValidateReleasePath, AcceptsNamesThatOnlyResembleDevices) {
    expectCases({{"com10", kNoFailure},
                 {"lpt", kNoFailure},
                 {"console", kNoFailure},
                 {"auxiliary", kNoFailure},
                 {"conx", kNoFailure},
                 {".con", kNoFailure},
                 {"con_x", kNoFailure},
                 {"coma", kNoFailure},
                 {"x con", kNoFailure}},
                false);
}

// Components are judged from left to right and each one fully before the next. In "con//" the
// reserved name comes before the empty parts, while in "a//con" the empty part comes first.
TEST(ValidateReleasePath, FirstBadComponentDecidesTheMessage) {
    expectCases({{"con//", "Reserved manifest path component"},
                 {"a//con", "Invalid manifest path component"},
                 {"aux/b.", "Reserved manifest path component"},
                 {"b./aux", "Invalid manifest path component"}},
                false);
}

// A slash counts as a bad character here, so "a/" gives the general path message, where the other
// mode reports an empty component.
TEST(ValidateReleasePath, SingleComponentModeRefusesAnySlash) {
    expectCases({{"0.1.4", kNoFailure},
                 {"0.1/4", "Invalid manifest path"},
                 {"/", "Invalid manifest path"},
                 {"a/", "Invalid manifest path"},
                 {"", "Invalid manifest path component"},
                 {"0.1.", "Invalid manifest path component"},
                 {"aux", "Reserved manifest path component"}},
                true);
}

// The function takes the JSON value itself, so a wrong type surfaces as the JSON library's
// exception in either mode.
TEST(ValidateReleasePath, NonStringValueIsTheLibrarysTypeError) {
    for (const auto& value :
         {nlohmann::json(4), nlohmann::json(nullptr), nlohmann::json::array({"a"}),
          nlohmann::json::object({{"path", "a"}}), nlohmann::json(true)}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(failureOf([&] { validateReleasePath(value, false); }), kTypeError);
        EXPECT_EQ(failureOf([&] { validateReleasePath(value, true); }), kTypeError);
    }
}

// add() returns the earlier spelling when a path differs from it at most in ASCII case, and
// nothing when the path is new. The order of the calls matters, as they share one set.
TEST(CaseInsensitivePaths, NamesTheEarlierPathOfTheSameFile) {
    CaseInsensitivePaths paths;
    EXPECT_EQ(paths.add("Data/Maps/One.map"), std::nullopt);
    EXPECT_EQ(paths.add("data/maps/one.MAP"), "Data/Maps/One.map");
    // The first spelling is still the one returned; the clashing one added in between has not
    // replaced it.
    EXPECT_EQ(paths.add("Data/Maps/One.map"), "Data/Maps/One.map");
    EXPECT_EQ(paths.add("Data/Maps/One.map.bak"), std::nullopt);
    EXPECT_EQ(paths.add("Data/Maps"), std::nullopt);  // a folder's path names another entry
    // Only ASCII letters fold: these are two files on every platform.
    EXPECT_EQ(paths.add("\xc3\x84.txt"), std::nullopt);
    // The two names are an upper and a lower case letter in UTF-8, whose second bytes are 0x84 and
    // 0xa4. Neither byte is an ASCII letter, so they stay distinct.
    EXPECT_EQ(paths.add("\xc3\xa4.txt"), std::nullopt);
}

}  // namespace
}  // namespace tl::installer::testing
