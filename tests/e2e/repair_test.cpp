// --repair end to end: the real publisher writes a store, nginx serves it, the real launcher
// installs from it, the test damages the root, and --repair puts it right.

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/version_in_use.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/release_store.h"
#include "support/served_store.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kBuild = {
    {"node.exe", "#!/bin/sh\nexit 0\n"},
    {"services/hosting/main.mjs", "export const version = 1;\n"},
    {"data/world.bin", std::string(300'000, 'w') + "end"},
    {"data/kept.bin", std::string(5'000, 'k')},
};

// Every regular file below `folder` by "/"-separated path, with the SHA-256 of its content.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(folder).generic_string()] =
                sha256Of(readFile(entry.path()));
        }
    }
    return files;
}

class Repair : public ServedStoreTest {
  protected:
    Repair() {
        makeBuild(dir() / "build", kBuild, TELLUR_TEST_LAUNCHER);
        publish(store_, dir() / "build", "1.0.0", "live", {"--level", "1"});
        const auto result = run("--once");
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        installed_ = filesBelow(root());
    }

    fs::path root() const { return dir() / "root"; }
    fs::path build() const { return root() / "versions" / "1.0.0"; }

    ChildResult run(const std::string& mode, const std::string& server) {
        return runLauncher({mode, "--root", root().string(), "--server", server});
    }
    ChildResult run(const std::string& mode) { return run(mode, nginx_.url()); }

    std::size_t logSize() const { return readFile(nginx_.runFolder() / "access.log").size(); }

    // The blobs nginx served after the first `from` bytes of its log, by digest.
    std::set<std::string> downloadedDigests(std::size_t from) const {
        std::set<std::string> digests;
        std::istringstream log(readFile(nginx_.runFolder() / "access.log").substr(from));
        for (std::string entry; std::getline(log, entry);) {
            const auto at = entry.find("\"GET /blobs/");
            if (at != std::string::npos)
                digests.insert(entry.substr(at + 12, 64));
        }
        return digests;
    }

    std::map<std::string, std::string> installed_;  // the root right after the install
};

TEST_F(Repair, PutsEachKindOfDamageRightDownloadingOnlyWhatIsDamaged) {
    auto world = kBuild.at("data/world.bin");
    world[4321] = 'x';
    writeFile(build() / "data/world.bin", world);
    fs::resize_file(build() / "services/hosting/main.mjs", 3);
    fs::remove(build() / "node.exe");
    writeFile(build() / "extra.log", "mine");
    writeFile(root() / "TellurServer.exe", "not the launcher");
    const std::size_t logged = logSize();

    const auto result = run("--repair");
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(result.output,
              line("Changed: data/world.bin") + line("Missing: node.exe") +
                  line("Truncated: services/hosting/main.mjs") +
                  line("Truncated: TellurServer.exe (the launcher in the install root)") +
                  line("Not part of the build: extra.log") +
                  line("Repaired 1.0.0: 3 downloaded again, 1 kept, 1 not part of the build "
                       "removed, the launcher replaced."));

    // As after a self-update, the replaced launcher waits beside it for the next start.
    auto repaired = filesBelow(root());
    EXPECT_EQ(repaired["TellurServer.old.exe"], sha256Of("not the launcher"));
    repaired.erase("TellurServer.old.exe");
    EXPECT_EQ(repaired, installed_);
    EXPECT_EQ(downloadedDigests(logged),
              (std::set<std::string>{sha256Of(kBuild.at("data/world.bin")),
                                     sha256Of(kBuild.at("node.exe")),
                                     sha256Of(kBuild.at("services/hosting/main.mjs")),
                                     sha256Of(readFile(TELLUR_TEST_LAUNCHER))}));
    std::vector<std::string> versions;
    for (const auto& entry : fs::directory_iterator(root() / "versions"))
        versions.push_back(entry.path().filename().string());
    EXPECT_EQ(versions, std::vector<std::string>{"1.0.0"});

    const auto verified = run("--verify", "http://127.0.0.1:1/");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

TEST_F(Repair, AnIntactRootHasNothingToRepairAndNeedsNoServer) {
    const auto result = run("--repair", "http://127.0.0.1:1/");
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(result.output, line("1.0.0 is as published: 5 files checked. Nothing to repair."));
    EXPECT_EQ(filesBelow(root()), installed_);
}

TEST_F(Repair, RefusesWhileAServerRunsFromTheBuildAndChangesNothing) {
    writeFile(build() / "node.exe", "damaged");
    const auto damaged = filesBelow(root());
    const auto running = holdVersionInUse(build());
    ASSERT_TRUE(running);

    const auto result = run("--repair");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              line("Error: A server runs from 1.0.0 in this root. Stop it, then repair again.") +
                  "Press Enter to close.\n");
    EXPECT_EQ(filesBelow(root()), damaged);
}

TEST_F(Repair, ARootWithoutABuildIsRefusedAndNotMade) {
    const auto other = dir() / "empty";
    const auto result = runLauncher({"--repair", "--root", other.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, line("Error: No build is installed in " + other.string() + ".") +
                                 "Press Enter to close.\n");
    EXPECT_FALSE(fs::exists(other));
}

// The two renames of the activation, cut in between or before the first: the next launcher
// that takes the root finishes the repair or drops it, before anything else.
TEST_F(Repair, ACutBetweenTheRenamesIsFinishedAndOneBeforeThemDropped) {
    const auto clean = filesBelow(build());
    fs::copy(build(), root() / "versions" / ".repaired", fs::copy_options::recursive);
    const std::string damaged = "#!/bin/sh\nexit 1\n";  // the size an update checks stays
    writeFile(build() / "node.exe", damaged);

    // Before the first rename: the damaged build is active still, and so it stays.
    EXPECT_EQ(run("--once").exitCode, 0);
    EXPECT_FALSE(fs::exists(root() / "versions" / ".repaired"));
    EXPECT_EQ(readFile(build() / "node.exe"), damaged);

    // Between them: the repaired copy takes the version's name.
    fs::create_directories(root() / "versions" / ".repaired");
    fs::copy(build(), root() / "versions" / ".repaired", fs::copy_options::recursive);
    writeFile(root() / "versions" / ".repaired" / "node.exe", kBuild.at("node.exe"));
    fs::rename(build(), root() / "versions" / ".damaged");
    // Without the release server even: the update fails, the build is whole again.
    EXPECT_EQ(run("--once", "http://127.0.0.1:1/").exitCode, 1);
    EXPECT_EQ(filesBelow(build()), clean);
    EXPECT_FALSE(fs::exists(root() / "versions" / ".repaired"));
    EXPECT_FALSE(fs::exists(root() / "versions" / ".damaged"));
}

}  // namespace
}  // namespace tl::installer::testing
