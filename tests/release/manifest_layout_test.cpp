/*
 * Checks the scan that cuts the entries of the top-level "files" array out of a manifest body
 * without parsing it as JSON. One test compares the remaining text and the entry texts for bodies
 * that can be split, and the other lists bodies for which findFileEntries() must return nothing.
 */
#include "release/manifest_layout.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tl::installer::testing {
namespace {

// The remaining text is the body with the array emptied but its brackets kept, and entries are raw
// text, including their spaces. A bracket inside a string does not count, so {"x":"]"} stays one
// entry. A nested "files" key, or "files" as a value, is passed over.
TEST(FindFileEntries, TellsTheEntriesApartByStringsAndBracketsAlone) {
    const struct {
        std::string body;
        std::string rest;
        std::vector<std::string> entries;
    } cases[] = {
        {R"({"a":1,"files":[{"x":"]"},2,[3,{"y":[]}]],"b":{}})",
         R"({"a":1,"files":[],"b":{}})",
         {R"({"x":"]"})", "2", R"([3,{"y":[]}])"}},
        {R"({"files":["a\"],[","b\\",{"c":"\\\"]\\"}]})",
         R"({"files":[]})",
         {R"("a\"],[")", R"("b\\")", R"({"c":"\\\"]\\"})"}},
        {" { \"files\" : [ 1 , 2 ] } ", " { \"files\" : [] } ", {" 1 ", " 2 "}},
        {R"({"x":{"files":[1]},"a":"files","files":[2]})",
         R"({"x":{"files":[1]},"a":"files","files":[]})",
         {"2"}},
        {R"({"files":["\\"],"n":"\""})", R"({"files":[],"n":"\""})", {R"("\\")"}},
        // An empty array, or an empty entry, is left for the parser to judge.
        {R"({"files":[]})", R"({"files":[]})", {""}},
        {R"({"files":[1,,2]})", R"({"files":[]})", {"1", "", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::optional<ManifestLayout> layout = findFileEntries(c.body);
        // Must stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->rest, c.rest);
        EXPECT_EQ(std::vector<std::string>(layout->entries.begin(), layout->entries.end()),
                  c.entries);
    }
}

TEST(FindFileEntries, LeavesABodyItCannotTellApartWithCertainty) {
    const std::string bodies[] = {
        "[1]",
        R"({"files":[1]} {})",
        R"({"files":[1],"files":[2]})",
        R"({"files":7,"files":[2]})",
        R"({"fil\u0065s":[1],"files":[2]})",
        R"({"files":[1],"fil\u0065s":[]})",
        R"({"files":{"a":[1]}})",
        R"({"a":[1]})",
        R"({"files":[1,"2]})",
        R"({"files":[1})",
        R"({"files":["\"]})",
        R"({"n\"":"files","files":[1]})",
        "",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(findFileEntries(body).has_value());
    }
}

}  // namespace
}  // namespace tl::installer::testing
