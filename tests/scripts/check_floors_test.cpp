/*
 * Runs the shell script that keeps the source folders in layers, where an include may point to the
 * file's own folder or a lower one, but not up or sideways. One test runs it on the real source
 * tree, so a forbidden include that it finds there fails the tests. The other builds a small tree
 * for each case, with a single include to judge, and reads the verdict from the exit code and the
 * error text.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

const std::filesystem::path kScript =
    std::filesystem::path(TELLUR_SOURCE_DIR) / "scripts" / "check-floors.sh";

class CheckFloors : public TempDirTest {};

TEST_F(CheckFloors, TheProjectKeepsItsFloors) {
    const auto result = runChild("/bin/bash", {kScript.string(), TELLUR_SOURCE_DIR});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "check-floors: every include points down\n");
}

TEST_F(CheckFloors, RefusesIncludesThatDoNotPointDown) {
    struct Case {
        std::string file;
        std::string line;
        bool refused;
    };
    // Folders on the same level may not include each other: release and state are refused in both
    // directions, and so are setup and supervisor. System headers depend on the folder too:
    // unistd.h passes in src/platform, while sys/stat.h is refused in src/setup. A file directly
    // in tools/publish or in a folder named misc is refused even with <string>, so there its place
    // breaks the rule. Spaces around the # must not hide an include.
    const std::vector<Case> cases{
        {"src/state/a.h", "#include \"vocabulary/text.h\"", false},
        {"src/state/a.h", "#include \"state/b.h\"", false},
        {"src/launcher/a.cpp", "#include \"supervisor/run_loop.h\"", false},
        {"src/engine/a.cpp", "#include <string>", false},
        {"src/platform/a_posix.cpp", "#include <unistd.h>", false},
        {"tools/publish/pack/a.cpp", "#include \"engine/file_digest.h\"", false},
        {"tools/publish/pack/a.cpp", "#include \"pack/patch.h\"", false},
        {"tools/publish/pack/a.cpp", "#include \"store/store.h\"", false},
        {"tools/publish/commands/a.cpp", "#include \"object_storage/sync.h\"", false},
        {"tools/publish/commands/a.cpp", "#include <nlohmann/json.hpp>", false},
        {"src/state/a.h", "#include \"engine/release_client.h\"", true},
        {"src/vocabulary/a.h", "#include \"launcher/command_line.h\"", true},
        {"src/platform/a.h", "#include \"vocabulary/text.h\"", true},
        {"src/state/a.cpp", "#include \"release/release_server.h\"", true},
        {"src/release/a.cpp", "  #  include \"state/install_root.h\"", true},
        {"src/setup/a.cpp", "#include \"supervisor/run_process.h\"", true},
        {"src/supervisor/a.cpp", "#include \"setup/shortcuts.h\"", true},
        {"src/engine/a.cpp", "#include <curl/curl.h>", true},
        {"src/setup/a.cpp", "#include <sys/stat.h>", true},
        {"tools/publish/store/a.cpp", "#include \"launcher/command_line.h\"", true},
        {"tools/publish/commands/a.cpp", "#include \"setup/run_setup.h\"", true},
        {"tools/publish/store/a.cpp", "#include \"pack/pack.h\"", true},
        {"tools/publish/pack/a.cpp", "#include \"object_storage/sync.h\"", true},
        {"tools/publish/common/a.h", "#include \"commands/add.h\"", true},
        {"tools/publish/pack/a.cpp", "#include \"store.h\"", true},
        {"tools/publish/pack/a.cpp", "#include <curl/curl.h>", true},
        {"tools/publish/a.cpp", "#include <string>", true},
        {"tools/publish/misc/a.cpp", "#include <string>", true},
        {"src/misc/a.h", "#include <string>", true},
    };
    for (const auto& testCase : cases) {
        const auto root = dir() / "tree";
        // A file left over from the case before would be judged again and upset the count of 1
        // expected below.
        std::filesystem::remove_all(root);
        // Holds no include, so it adds nothing to that count.
        writeFile(root / "src" / "platform" / "files.h", "#pragma once\n");
        writeFile(root / testCase.file, "#pragma once\n\n" + testCase.line + "\n");

        const auto result = runChild("/bin/bash", {kScript.string(), root.string()});
        const std::string context = testCase.file + ": " + testCase.line;
        if (testCase.refused) {
            // The exact code matters: bash ends with 127 when it cannot find the script, and that
            // must not pass for a refusal.
            EXPECT_EQ(result.exitCode, 1) << context;
            // For src/state/a.h this is src/state, which the error text has to mention.
            const auto folder = std::filesystem::path(testCase.file).parent_path().string();
            EXPECT_NE(result.errors.find(folder), std::string::npos) << context << "\n"
                                                                     << result.errors;
            EXPECT_NE(result.errors.find("check-floors: 1 include(s) break the floor rule"),
                      std::string::npos)
                << context << "\n"
                << result.errors;
        } else {
            EXPECT_EQ(result.exitCode, 0) << context << "\n" << result.errors;
        }
    }
}

}  // namespace
}  // namespace tl::installer::testing
