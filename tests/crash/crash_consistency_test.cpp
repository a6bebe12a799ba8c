// Kills a real one-shot update at every file-system mutation of an install that brings a
// new launcher, and checks what a user would find: after the kill, after a simulated power
// cut at the same point, and after the next run. POSIX only: a preloaded shim does the
// killing (tests/crash/crash_shim.c).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/launcher_process.h"
#include "support/nginx_server.h"
#include "support/release_store.h"
#include "support/temp_dir.h"
#include "support/update_cut_checks.h"
#include "support/zstd_frames.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKilled = 128 + 9;

// A small launcher of its own for each build: only its bytes and its mode matter here.
std::string launcherBytes(int version) {
    return "#!/bin/sh\n# launcher " + std::to_string(version) + "\n" +
           mixedContent(150'000, 70 + version);
}

BuildFiles firstBuild() {
    return {
        {"node.exe", "#!/bin/sh\necho node 1\n"},
        {"services/hosting/main.mjs", "export const version = 1;\n"},
        {"data/world.bin", mixedContent(200'000)},  // unchanged: copied from the active version
        {"data/maps.txt", std::string(50'000, 'm')},
    };
}

BuildFiles secondBuild() {
    auto files = firstBuild();
    files["node.exe"] = "#!/bin/sh\necho node 2\n";
    files["services/hosting/main.mjs"] = "export const version = 2;\n";
    files["data/maps.txt"] = std::string(60'000, 'n');  // compressible: the .zst route
    files["data/noise.bin"] = mixedContent(90'000, 5);  // new
    return files;
}

enum class Cut { kill, powerLoss };

struct Trial {
    long k;
    Cut cut;
};

// What was written but never flushed, by device and inode, from the shim's record.
std::set<std::pair<unsigned long, unsigned long>> unflushedFiles(const fs::path& log) {
    std::set<std::pair<unsigned long, unsigned long>> dirty;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        char kind = 0;
        fields >> kind;
        if (kind == 'F')
            dirty.clear();
        if (kind != 'D' && kind != 'S')
            continue;
        unsigned long device = 0, inode = 0;
        fields >> device >> inode;
        if (kind == 'D')
            dirty.insert({device, inode});
        else
            dirty.erase({device, inode});
    }
    return dirty;
}

// The power-loss model: every name operation survives (the journal keeps them in order),
// and the content of every file written since its last flush is lost, as delayed
// allocation loses it: the file is left empty.
void dropUnflushedData(const fs::path& root, const fs::path& log) {
    const auto dirty = unflushedFiles(log);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file(/*follow*/))
            continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (dirty.count({static_cast<unsigned long>(status.st_dev),
                         static_cast<unsigned long>(status.st_ino)}))
            fs::resize_file(entry.path(), 0);
    }
}

class CrashConsistency : public TempDirTest {
  protected:
    void SetUp() override {
        fs::create_directories(store());
        nginx_.emplace(store());
        launcher_ = installTestLauncher(dir() / "download");
        publishVersion("1.0.0", firstBuild(), launcherBytes(1));
        const auto first = runOnce(base(), {});
        ASSERT_EQ(first.exitCode, 0) << first.output << first.errors;
        // The second build comes from a store that has moved to a signing key, so the update
        // also accepts keys.json: a cut there must leave the old trust or the new one.
        fs::create_directories(dir() / "keys");
        const auto signingKey = (dir() / "keys" / "signing.pem").string();
        const auto made = runPublishTool({"keygen", "--key", signingKey});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        const auto delegated =
            runPublishTool({"delegate", "--root-key", privateTestKey(dir()).string(), "--store",
                            store().string(), "--signers", made.output.substr(0, 64)});
        ASSERT_EQ(delegated.exitCode, 0) << delegated.errors;
        publishVersion("2.0.0", secondBuild(), launcherBytes(2), {"--key", signingKey});
    }

    fs::path store() const { return dir() / "store"; }
    fs::path base() const { return dir() / "base"; }

    void publishVersion(const std::string& version, const BuildFiles& files,
                        const std::string& launcher, std::vector<std::string> key = {}) {
        const auto folder = dir() / ("build-" + version);
        makeBuild(folder, files, {});
        writeFile(folder / "TellurServer.exe", launcher);
        fs::permissions(folder / "TellurServer.exe", fs::perms(0755));
        if (key.empty()) {
            publish(store(), folder, version, "live", {"--level", "3"});
            return;
        }
        std::vector<std::string> arguments{
            "publish",       "--store",   store().string(), "--version", version, "--from",
            folder.string(), "--channel", "live",           "--level",   "3"};
        arguments.insert(arguments.end(), key.begin(), key.end());
        const auto published = runPublishTool(arguments);
        ASSERT_EQ(published.exitCode, 0) << published.errors;
    }

    // The signing keys the root holds are the store's whole keys.json, or none yet.
    std::vector<std::string> trustProblems(const fs::path& root, bool mustHold) const {
        const auto kept = root / "trust" / "keys.json";
        if (!fs::exists(kept))
            return mustHold ? std::vector<std::string>{"trust/keys.json is missing"}
                            : std::vector<std::string>{};
        if (readFile(kept) != readFile(store() / "keys.json"))
            return {"trust/keys.json holds " + std::to_string(fs::file_size(kept)) +
                    " other bytes"};
        return {};
    }

    ChildResult runOnce(const fs::path& root, const std::map<std::string, std::string>& shim,
                        const std::string& mode = "--once") {
        ChildOptions options = isolatedLauncherOptions(dir() / "home");
        for (const auto& [name, value] : shim)
            options.environment[name] = value;
        return runChild(launcher_, {mode, "--root", root.string(), "--server", nginx_->url()},
                        options);
    }

    ChildResult runWithShim(const fs::path& root, long k, const fs::path& log,
                            const std::string& mode = "--once") {
        return runOnce(root,
                       {{"LD_PRELOAD", TELLUR_CRASH_SHIM},
                        {"TELLUR_CRASH_ROOT", root.string()},
                        {"TELLUR_CRASH_AT", std::to_string(k)},
                        {"TELLUR_CRASH_LOG", log.string()}},
                       mode);
    }

    // The mutations of one whole update (or other `mode`) of a copy of `from`.
    long countMutations(const fs::path& from, const std::string& mode = "--once") {
        const auto root = dir() / "counted";
        fs::remove_all(root);
        fs::copy(from, root, fs::copy_options::recursive);
        const auto log = dir() / "counted.log";
        fs::remove(log);
        const auto result = runWithShim(root, 0, log, mode);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        std::ifstream in(log);
        long count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.rfind("M ", 0) == 0;
        return count;
    }

    std::vector<Trial> trials(long mutations) const {
        const char* sweep = std::getenv("TELLUR_CRASH_SWEEP");
        const bool full = sweep != nullptr && std::string(sweep) == "full";
        // The end of the update, where the launcher and current.json change, every time;
        // the downloads before it at a stride, unless the whole sweep is asked for.
        const long tail = 60;
        const long stride = full ? 1 : std::max(1L, (mutations - tail) / 25);
        std::vector<Trial> result;
        for (long k = 1; k <= mutations + 1; ++k) {
            // The first ones accept the store's signing keys: every time as well.
            if (!full && k > 8 && k < mutations - tail && k % stride != 0)
                continue;
            result.push_back({k, Cut::kill});
            result.push_back({k, Cut::powerLoss});
        }
        return result;
    }

    static CutUpdate cutUpdate() {
        return {{{"1.0.0", firstBuild()}, {"2.0.0", secondBuild()}},
                {launcherBytes(1), launcherBytes(2)}};
    }

    // What the user may find after the cut; empty when all holds.
    std::vector<std::string> problemsAfterCut(const fs::path& root) const {
        auto problems = testing::problemsAfterCut(root, cutUpdate());
        for (const auto& problem : trustProblems(root, /*mustHold=*/false))
            problems.push_back(problem);
        return problems;
    }

    std::vector<std::string> problemsAfterNextRun(const fs::path& root) const {
        auto problems = testing::problemsAfterNextRun(root, cutUpdate(), "2.0.0", launcherBytes(2));
        for (const auto& problem : trustProblems(root, /*mustHold=*/true))
            problems.push_back(problem);
        return problems;
    }

    std::optional<NginxServer> nginx_;
    fs::path launcher_;
};

TEST_F(CrashConsistency, EveryCutLeavesAWorkingInstallAndTheNextRunFinishesIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first; the shim cannot be preloaded";
#endif
    const long mutations = countMutations(base());
    ASSERT_GT(mutations, 20);
    int failures = 0;
    std::size_t cuts = 0;
    for (const auto& trial : trials(mutations)) {
        const std::string name = std::string(trial.cut == Cut::kill ? "kill" : "power cut") +
                                 " at mutation " + std::to_string(trial.k) + " of " +
                                 std::to_string(mutations);
        SCOPED_TRACE(name);
        const auto root = dir() / "trial";
        fs::remove_all(root);
        fs::copy(base(), root, fs::copy_options::recursive);
        const auto log = dir() / "trial.log";
        fs::remove(log);

        // How many blocks a body arrives in varies from run to run, and with it the number
        // of writes: a run may end before its k-th mutation, which is then a cut after the end.
        const auto cut = runWithShim(root, trial.k, log);
        ASSERT_TRUE(cut.exitCode == kKilled || cut.exitCode == 0) << cut.output << cut.errors;
        if (trial.cut == Cut::powerLoss)
            dropUnflushedData(root, log);
        ++cuts;

        for (const auto& problem : problemsAfterCut(root)) {
            ADD_FAILURE() << "after the cut: " << problem;
            ++failures;
        }
        const auto next = runOnce(root, {});
        EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
        for (const auto& problem : problemsAfterNextRun(root)) {
            ADD_FAILURE() << "after the next run: " << problem;
            ++failures;
        }
        if (failures > 20)
            break;  // the trace of the first ones tells enough
    }
    std::cout << "[ crash    ] " << cuts << " cuts over " << mutations << " mutations\n";
}

// Every regular file below `folder`, by "/"-separated path.
BuildFiles filesBelow(const fs::path& folder) {
    BuildFiles files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file(/*follow*/))
            files[entry.path().lexically_relative(folder).generic_string()] =
                readFile(entry.path());
    }
    return files;
}

// A repair of a damaged 1.0.0, cut at every mutation: the version's folder holds the damaged
// build or the repaired one, whole, or (between the activation's two renames) the repaired
// one waits complete in versions/.repaired; the next repair ends with the published build.
TEST_F(CrashConsistency, EveryCutOfARepairLeavesTheOldOrTheRepairedBuild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first; the shim cannot be preloaded";
#endif
    const auto damagedBase = dir() / "damaged";
    fs::copy(base(), damagedBase, fs::copy_options::recursive);
    const auto build = damagedBase / "versions" / "1.0.0";
    auto world = readFile(build / "data/world.bin");
    world[777] = static_cast<char>(world[777] ^ 1);
    writeFile(build / "data/world.bin", world);
    fs::remove(build / "node.exe");
    writeFile(build / "logs/extra.log", "mine");
    writeFile(damagedBase / "TellurServer.exe", launcherBytes(9));
    fs::permissions(damagedBase / "TellurServer.exe", fs::perms(0755));

    BuildFiles clean = firstBuild();
    clean["version.json"] = "{\"version\":\"1.0.0\"}";
    const BuildFiles damaged = filesBelow(build);
    const std::set<std::string> launchers{launcherBytes(1), launcherBytes(9)};

    const long mutations = countMutations(damagedBase, "--repair");
    ASSERT_GT(mutations, 5);
    int failures = 0;
    for (long k = 1; k <= mutations + 1 && failures <= 20; ++k) {
        for (const Cut kind : {Cut::kill, Cut::powerLoss}) {
            SCOPED_TRACE(std::string(kind == Cut::kill ? "kill" : "power cut") + " at mutation " +
                         std::to_string(k) + " of " + std::to_string(mutations));
            const auto root = dir() / "trial";
            fs::remove_all(root);
            fs::copy(damagedBase, root, fs::copy_options::recursive);
            const auto log = dir() / "trial.log";
            fs::remove(log);
            const auto cut = runWithShim(root, k, log, "--repair");
            ASSERT_TRUE(cut.exitCode == kKilled || cut.exitCode == 0) << cut.output << cut.errors;
            if (kind == Cut::powerLoss)
                dropUnflushedData(root, log);

            std::vector<std::string> problems;
            if (readFile(root / "current.json") != "{\"version\":\"1.0.0\"}")
                problems.push_back("current.json changed");
            const auto versions = root / "versions";
            for (const auto& entry : fs::directory_iterator(versions)) {
                const std::string name = entry.path().filename().string();
                if (name != "1.0.0" && name != ".staging" && name != ".repaired" &&
                    name != ".damaged")
                    problems.push_back("stray entry versions/" + name);
            }
            if (fs::exists(versions / "1.0.0")) {
                const auto found = filesBelow(versions / "1.0.0");
                if (found != damaged && found != clean)
                    problems.push_back("versions/1.0.0 is a mix");
            } else if (!fs::exists(versions / ".repaired") ||
                       filesBelow(versions / ".repaired") != clean) {
                problems.push_back("versions/1.0.0 is gone without a complete repaired copy");
            }
            bool anyLauncher = false;
            for (const char* name :
                 {"TellurServer.exe", "TellurServer.new.exe", "TellurServer.old.exe"}) {
                if (!fs::exists(root / name))
                    continue;
                if (!launchers.contains(readFile(root / name)))
                    problems.push_back(std::string(name) + " is no whole launcher");
                anyLauncher = true;
            }
            if (!anyLauncher)
                problems.push_back("no launcher is left");
            for (const auto& problem : problems) {
                ADD_FAILURE() << "after the cut: " << problem;
                ++failures;
            }

            const auto next = runOnce(root, {}, "--repair");
            EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(versions))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"1.0.0"});
            EXPECT_EQ(filesBelow(versions / "1.0.0"), clean);
            EXPECT_EQ(readFile(root / "TellurServer.exe"), launcherBytes(1));
            EXPECT_FALSE(fs::exists(root / "TellurServer.new.exe"));
            if (HasFailure())
                ++failures;
        }
    }
    std::cout << "[ crash    ] " << 2 * (mutations + 1) << " cuts of a repair over " << mutations
              << " mutations\n";
}

}  // namespace
}  // namespace tl::installer::testing
