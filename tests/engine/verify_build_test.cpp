/*
 * Installs a small fake build in a temporary folder, damages it in a known way and compares what
 * checkInstalledBuild reports with an exact, ordered list of findings. The same path-to-content
 * table feeds both the manifest and the files on disk, so a fresh install matches its manifest by
 * construction. Each damage case runs install, damage, snapshot, check and a second snapshot,
 * which also shows that the check leaves the tree as it found it. Further tests cover progress
 * reporting, a version folder that is gone and a build of 600 files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/verify_build.h"
#include "support/digest.h"
#include "support/platform_samples.h"
#include "support/temp_dir.h"

namespace tl::installer {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. A failed comparison then prints readable entries, with ", root" marking
// findings outside the version folder.
void PrintTo(const DamagedFile& file, std::ostream* out) {
    *out << file.path << " (" << damageWord(file.damage)
         << (file.place == FilePlace::root ? ", root)" : ")");
}

namespace testing {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // release path -> content

// The map's sorted keys also fix the manifest order: data/empty.txt, data/world.bin, node.exe,
// services/hosting/main.mjs. Changing a content changes the byte total that the progress test
// spells out.
const Files kBuild = {
    {"node.exe", "#!/bin/sh\necho node\n"},
    {"services/hosting/main.mjs", "export const version = 1;\n"},
    {"data/world.bin", std::string(200'000, 'w') + "end"},
    {"data/empty.txt", ""},
};
const std::string kLauncher = "launcher bytes";

// Size and hash both come from the intended content, not from disk, so a test can write something
// else and still have a correct manifest entry.
ManifestFile entryOf(const std::string& path, const std::string& content) {
    return ManifestFile{path, content.size(), sha256Of(content)};
}

struct Installed {
    ServerManifest manifest;
    fs::path versionFolder, launcher;
};

// The launcher goes directly under the root, outside the version folder, and has its own manifest
// entry instead of a place in the files list.
Installed install(const fs::path& root) {
    Installed installed;
    installed.manifest.version = "1.0.0";
    installed.manifest.launcher = entryOf("TellurServer.exe", kLauncher);
    installed.versionFolder = root / "versions" / "1.0.0";
    installed.launcher = root / "TellurServer.exe";
    for (const auto& [path, content] : kBuild) {
        installed.manifest.files.push_back(entryOf(path, content));
        writeFile(installed.versionFolder / path, content);
    }
    // version.json is not listed in manifest.files, yet an intact install needs it: the check
    // reports it when it is missing and does not count it as a foreign file.
    writeFile(installed.versionFolder / "version.json", "{\"version\":\"1.0.0\"}");
    writeFile(installed.launcher, kLauncher);
    return installed;
}

BuildCheck check(const Installed& installed) {
    return checkInstalledBuild(installed.manifest, installed.versionFolder, installed.launcher);
}

// Every path below `folder` with its content ("<folder>" for folders), to see nothing moved.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The relative path is worked out from the text alone, so a symbolic link is recorded
        // under its own name and not under that of its target.
        const auto name = entry.path().lexically_relative(folder).generic_string();
        seen[name] = entry.is_directory() ? "<folder>" : readFile(entry.path());
    }
    return seen;
}

class VerifyBuild : public TempDirTest {};

TEST_F(VerifyBuild, AnIntactBuildHasNoFindingAndCountsTheLauncher) {
    const auto installed = install(dir());
    std::uint64_t lastDone = 0, lastTotal = 0;
    int calls = 0;
    const auto result =
        checkInstalledBuild(installed.manifest, installed.versionFolder, installed.launcher,
                            [&](std::uint64_t done, std::uint64_t total) {
                                // Equal values are allowed because data/empty.txt adds no bytes to
                                // the progress.
                                EXPECT_GE(done, lastDone);
                                lastDone = done;
                                lastTotal = total;
                                ++calls;
                            });
    EXPECT_TRUE(result.damaged.empty());
    // Four build files plus the launcher make 5; version.json is not counted.
    EXPECT_EQ(result.filesChecked, kBuild.size() + 1);
    EXPECT_EQ(calls, static_cast<int>(kBuild.size() + 1));
    EXPECT_EQ(lastDone, lastTotal);
    // world.bin has 200'000 + 3 bytes, node.exe 20, main.mjs 26, the empty file 0 and the launcher
    // 14, which gives 200'063.
    EXPECT_EQ(lastTotal, 200'003u + 20 + 26 + kLauncher.size());
}

// The expected findings are compared as a vector, so their order matters. A case that leaves them
// out expects none.
struct DamageCase {
    const char* name;
    std::function<void(const Installed&)> damage;
    std::vector<DamagedFile> expected;
};

TEST_F(VerifyBuild, FindsEachKindOfDamageAndChangesNothing) {
    const std::vector<DamageCase> cases = {
        {"one byte changed at the same size",
         [](const Installed& at) {
             // The size stays at 200'003 bytes, so only the content can give this change away.
             auto content = kBuild.at("data/world.bin");
             content[100'000] = 'x';
             writeFile(at.versionFolder / "data/world.bin", content);
         },
         {{"data/world.bin", FilePlace::build, FileDamage::changed}}},
        {"truncated",
         [](const Installed& at) {
             fs::resize_file(at.versionFolder / "services/hosting/main.mjs", 5);
         },
         {{"services/hosting/main.mjs", FilePlace::build, FileDamage::truncated}}},
        {"longer",
         [](const Installed& at) { writeFile(at.versionFolder / "data/empty.txt", "x"); },
         {{"data/empty.txt", FilePlace::build, FileDamage::changed}}},
        {"deleted",
         [](const Installed& at) { fs::remove(at.versionFolder / "node.exe"); },
         {{"node.exe", FilePlace::build, FileDamage::missing}}},
        {"a file that is no part of the build, also deep down",
         [](const Installed& at) {
             // Neither path is in the manifest. The findings are expected in path order, not in
             // the order written here.
             writeFile(at.versionFolder / "notes.txt", "mine");
             writeFile(at.versionFolder / "data/cache/a.tmp", "");
         },
         {{"data/cache/a.tmp", FilePlace::build, FileDamage::notInBuild},
          {"notes.txt", FilePlace::build, FileDamage::notInBuild}}},
        {"an empty folder of its own is no finding",
         [](const Installed& at) { fs::create_directories(at.versionFolder / "logs"); }},
        {"the root's launcher changed",
         [](const Installed& at) { writeFile(at.launcher, "launcher bytez"); },
         {{"TellurServer.exe", FilePlace::root, FileDamage::changed}}},
        {"the root's launcher missing",
         [](const Installed& at) { fs::remove(at.launcher); },
         {{"TellurServer.exe", FilePlace::root, FileDamage::missing}}},
        {"version.json missing",
         [](const Installed& at) { fs::remove(at.versionFolder / "version.json"); },
         {{"version.json", FilePlace::build, FileDamage::missing}}},
        {"a link in place of a file with the right content",
         [](const Installed& at) {
             // The target lies beside the version folder, so it does not show up as a file foreign
             // to the build. Its bytes match node.exe, which leaves the link itself as the only
             // difference.
             writeFile(at.versionFolder / "../elsewhere", kBuild.at("node.exe"));
             fs::remove(at.versionFolder / "node.exe");
             fs::create_symlink(at.versionFolder / "../elsewhere", at.versionFolder / "node.exe");
         },
         {{"node.exe", FilePlace::build, FileDamage::changed}}},
        {"several at once, in manifest order, the launcher after the build's files",
         [](const Installed& at) {
             // Damage is done in a different order from the expected findings, which follow the
             // manifest. The launcher drops from 14 bytes to 0 and world.bin to 5, so both count
             // as truncated.
             writeFile(at.launcher, "");
             fs::remove(at.versionFolder / "services/hosting/main.mjs");
             writeFile(at.versionFolder / "data/world.bin", "short");
         },
         {{"data/world.bin", FilePlace::build, FileDamage::truncated},
          {"services/hosting/main.mjs", FilePlace::build, FileDamage::missing},
          {"TellurServer.exe", FilePlace::root, FileDamage::truncated}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The guard goes by the case's name: a case that creates a symbolic link needs "link" in
        // its name to be skipped where links are unavailable.
        if (std::string(cases[i].name).find("link") != std::string::npos &&
            !testing::symbolicLinksAvailable()) {
            continue;
        }
        // A root per case keeps one case's damage out of the next.
        const auto root = dir() / std::to_string(i);
        const auto installed = install(root);
        cases[i].damage(installed);
        // Taken after the damage, so that only changes made by the check itself can show up.
        const auto before = snapshot(root);
        const auto result = check(installed);
        EXPECT_EQ(result.damaged, cases[i].expected);
        EXPECT_EQ(snapshot(root), before);
    }
}

TEST_F(VerifyBuild, AMissingVersionFolderIsEveryFileMissing) {
    auto installed = install(dir());
    fs::remove_all(installed.versionFolder);
    const auto result = check(installed);
    // The four build files and version.json are missing; the launcher lies outside the removed
    // folder and stays intact.
    ASSERT_EQ(result.damaged.size(), kBuild.size() + 1);
    for (const auto& file : result.damaged)
        EXPECT_EQ(file.damage, FileDamage::missing) << file.path;
}

TEST_F(VerifyBuild, ABuildOfManyFilesIsReadOnSeveralThreadsAndReportedInOrder) {
    Installed installed;
    installed.manifest.version = "2.0.0";
    installed.manifest.launcher = entryOf("TellurServer.exe", kLauncher);
    installed.versionFolder = dir() / "versions" / "2.0.0";
    installed.launcher = dir() / "TellurServer.exe";
    writeFile(installed.launcher, kLauncher);
    writeFile(installed.versionFolder / "version.json", "{\"version\":\"2.0.0\"}");
    std::vector<DamagedFile> expected;
    for (int i = 0; i < 600; ++i) {
        const std::string path = "f/" + std::to_string(i);
        const std::string content = "file " + std::to_string(i);
        // Entries go in by number, so f/3 comes before f/100, although sorting by path would
        // reverse them. The findings have to keep this order.
        installed.manifest.files.push_back(entryOf(path, content));
        writeFile(installed.versionFolder / path,
                  i % 97 == 3 ? "file  " + std::to_string(i) : content);
        // Picks 3, 100, 197 and so on up to 585, seven files spread over the list. Their second
        // space makes them one byte longer than the manifest says, hence changed and not
        // truncated.
        if (i % 97 == 3)
            expected.push_back({path, FilePlace::build, FileDamage::changed});
    }
    EXPECT_EQ(check(installed).damaged, expected);
}

}  // namespace
}  // namespace testing
}  // namespace tl::installer
