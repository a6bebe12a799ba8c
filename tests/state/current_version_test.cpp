/*
 * Checks the document that names a root's active version, and the pruning that follows each
 * successful switch. Reading gives no value for a missing file and throws for a malformed one or
 * for a version unfit as a folder name. Writing stores the compact document first, skipping this
 * when the bytes already match, and then removes the other builds and their kept manifests. A
 * build held through holdVersionInUse survives until a later write finds it free, so the tests
 * control the order of holding, writing and releasing.
 */
#include "state/current_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "state/version_in_use.h"
#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class CurrentVersion : public testing::TempDirTest {
  protected:
    // Puts raw text in place without the writer, so that documents it would never produce can be
    // read back.
    void store(const std::string& text) { writeFile(dir() / "current.json", text); }
};

TEST_F(CurrentVersion, AMissingFileMeansNoVersion) {
    EXPECT_EQ(readCurrentVersion(dir()), std::nullopt);
}

TEST_F(CurrentVersion, ReadsTheVersionAndIgnoresOtherKeys) {
    store(R"({"version":"1.4.0","note":"x"})");
    EXPECT_EQ(readCurrentVersion(dir()), "1.4.0");
    // A leading dot is allowed; the next test shows that two dots in a row are not.
    store(R"({"version":".1"})");
    EXPECT_EQ(readCurrentVersion(dir()), ".1");
}

TEST_F(CurrentVersion, RefusesVersionsThatAreNoFolderName) {
    // The third text is raw, so JSON decodes its two backslashes to one and the version is a\b.
    // "1..2" is refused although it has no separator: two adjacent dots are enough.
    for (const char* text : {R"({"version":""})", R"({"version":"a/b"})", R"({"version":"a\\b"})",
                             R"({"version":"../x"})", R"({"version":"1..2"})"}) {
        store(text);
        try {
            readCurrentVersion(dir());
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()),
                      "Invalid current.json: " + (dir() / "current.json").string())
                << text;
        }
    }
}

TEST_F(CurrentVersion, MalformedDocumentsFailWithTheJsonLibrarysErrors) {
    // The exception type tells the faults apart: type_error for a number in place of a string or
    // an array in place of an object, out_of_range for a missing key, parse_error for anything
    // after the document, comments included.
    store(R"({"version":5})");
    EXPECT_THROW(readCurrentVersion(dir()), nlohmann::json::type_error);
    store("[1]");
    EXPECT_THROW(readCurrentVersion(dir()), nlohmann::json::type_error);
    store("{}");
    EXPECT_THROW(readCurrentVersion(dir()), nlohmann::json::out_of_range);
    store(R"({"version":"1"} trailing)");
    EXPECT_THROW(readCurrentVersion(dir()), nlohmann::json::parse_error);
    store(R"({"version":"1"} // comment)");
    EXPECT_THROW(readCurrentVersion(dir()), nlohmann::json::parse_error);
}

TEST_F(CurrentVersion, WritesTheCompactDocument) {
    writeCurrentVersion(dir(), "1.4.0");
    EXPECT_EQ(readFile(dir() / "current.json"), R"({"version":"1.4.0"})");
    // The 19 bytes are 2 braces, 9 for the quoted key, 1 colon and 7 for the quoted version, with
    // no newline at the end.
    EXPECT_EQ(readFile(dir() / "current.json").size(), 19u);
    writeCurrentVersion(dir(), "Gr\xc3\xbc\xc3\x9f\"e");
    EXPECT_EQ(readFile(dir() / "current.json"), "{\"version\":\"Gr\xc3\xbc\xc3\x9f\\\"e\"}");
}

TEST_F(CurrentVersion, SwitchingPrunesEverythingElseInVersions) {
    const auto versions = dir() / "versions";
    // Hidden, numbered and named folders are all candidates, and so is the loose file below; only
    // the exact active name stays.
    for (const char* folder : {"1.3.0", "1.4.0", ".staging", "Alpha"}) {
        writeFile(versions / folder / "node.exe", "x");
    }
    writeFile(versions / "x.txt", "stray");
    writeCurrentVersion(dir(), "1.4.0");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(versions)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"1.4.0"});
    EXPECT_EQ(readFile(versions / "1.4.0" / "node.exe"), "x");
}

// A check that finds the build it names already active writes nothing, and still prunes what
// an interrupted switch left; another spelling of the same version is written anew.
TEST_F(CurrentVersion, TheSameDocumentIsNotWrittenAgainButPruningStillRuns) {
    writeCurrentVersion(dir(), "1.4.0");
    const auto before = std::filesystem::last_write_time(dir() / "current.json");
    writeFile(dir() / "versions" / "1.3.0" / "a", "left by an interrupted switch");
    // Setting the time back an hour makes a rewrite visible even where file times are coarse,
    // since a new write would bring the time back to now.
    std::filesystem::last_write_time(dir() / "current.json", before - std::chrono::hours(1));
    writeCurrentVersion(dir(), "1.4.0");
    EXPECT_EQ(std::filesystem::last_write_time(dir() / "current.json"),
              before - std::chrono::hours(1));
    EXPECT_FALSE(std::filesystem::exists(dir() / "versions" / "1.3.0"));

    // The version is equal but the bytes are not, so the extra key disappears with the rewrite.
    store(R"({"version":"1.4.0","note":"x"})");
    writeCurrentVersion(dir(), "1.4.0");
    EXPECT_EQ(readFile(dir() / "current.json"), R"({"version":"1.4.0"})");
}

// A one-shot update that switches the root while a server runs from 1.3.0 leaves that
// folder alone; the next switch after the server has ended removes it.
TEST_F(CurrentVersion, AFolderAServerRunsFromIsPrunedOnlyOnceItIsFree) {
    const auto running = dir() / "versions" / "1.3.0";
    writeFile(running / "node.exe", "running");
    writeFile(running / "version.json", R"({"version":"1.3.0"})");
    // An unheld folder beside the held one, to show that the hold protects its own build alone.
    writeFile(dir() / "versions" / "1.2.0" / "version.json", R"({"version":"1.2.0"})");
    {
        // The hold lasts as long as this object, so the end of the block stands for the server's
        // end.
        const auto inUse = holdVersionInUse(running);
        ASSERT_TRUE(inUse.has_value());
        EXPECT_TRUE(isVersionInUse(running));
        writeCurrentVersion(dir(), "1.4.0");
        EXPECT_EQ(readFile(running / "node.exe"), "running");
        EXPECT_FALSE(std::filesystem::exists(dir() / "versions" / "1.2.0"));
    }
    EXPECT_FALSE(isVersionInUse(running));
    // The document is unchanged, so this call does nothing but prune.
    writeCurrentVersion(dir(), "1.4.0");
    EXPECT_FALSE(std::filesystem::exists(running));
}

// A kept manifest goes with its build, and only then: the one of a build a server still
// runs from stays as long as the build.
TEST_F(CurrentVersion, KeptManifestsArePrunedWithTheirBuilds) {
    const auto running = dir() / "versions" / "1.3.0";
    writeFile(running / "version.json", R"({"version":"1.3.0"})");
    writeFile(dir() / "versions" / "1.2.0" / "version.json", R"({"version":"1.2.0"})");
    writeFile(dir() / "versions" / "1.4.0" / "version.json", R"({"version":"1.4.0"})");
    // "0.9.json" has no build folder and the ".tmp" name is a leftover; both must go on the first
    // switch, along with the manifest of the unheld 1.2.0.
    for (const char* name :
         {"1.2.0.json", "1.3.0.json", "1.4.0.json", "0.9.json", "1.4.0.json.tmp"})
        writeFile(dir() / "manifests" / name, "signed");
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir() / "manifests"))
            found.insert(entry.path().filename().string());
        return found;
    };
    {
        const auto inUse = holdVersionInUse(running);
        writeCurrentVersion(dir(), "1.4.0");
        EXPECT_EQ(names(), (std::set<std::string>{"1.3.0.json", "1.4.0.json"}));
    }
    writeCurrentVersion(dir(), "1.4.0");
    EXPECT_EQ(names(), std::set<std::string>{"1.4.0.json"});
    EXPECT_EQ(readFile(dir() / "manifests" / "1.4.0.json"), "signed");
}

TEST_F(CurrentVersion, AFolderWithoutVersionFileIsNeverHeldNorMadeOne) {
    const auto incomplete = dir() / "versions" / ".staging";
    std::filesystem::create_directories(incomplete);
    // Holding depends on version.json being there. The attempt must not create it, or an
    // incomplete folder would look like a build.
    EXPECT_FALSE(holdVersionInUse(incomplete).has_value());
    EXPECT_FALSE(isVersionInUse(incomplete));
    EXPECT_FALSE(std::filesystem::exists(incomplete / "version.json"));
}

TEST_F(CurrentVersion, PruningComparesNamesWithLetterCase) {
    writeFile(dir() / "versions" / "Alpha" / "a", "x");
    // A comparison that ignored case would take "Alpha" for the active version and keep it.
    writeCurrentVersion(dir(), "alpha");
    EXPECT_FALSE(std::filesystem::exists(dir() / "versions" / "Alpha"));
}

TEST_F(CurrentVersion, AFailedWritePrunesNothing) {
    writeFile(dir() / "versions" / "1.3.0" / "a", "x");
    // A folder at current.json makes the replacement fail. Pruning has to come after the write, or
    // a failed switch would cost the builds it might still need.
    writeFile(dir() / "current.json" / "blocker", "a folder in the way");
    EXPECT_THROW(writeCurrentVersion(dir(), "1.4.0"), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(dir() / "versions" / "1.3.0" / "a"));
}

}  // namespace
}  // namespace tl::installer
