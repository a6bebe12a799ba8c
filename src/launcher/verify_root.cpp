/*
 * Checks an installed build against its manifest. verifyRoot takes the active version, lets
 * checkRoot obtain the manifest and compare the files, then prints a summary and turns the outcome
 * into an exit code. The manifest comes from the root when one is kept there, otherwise from the
 * release server, and either way its version has to equal the installed one. Repair goes through
 * activeVersion, checkRoot and intactLine too, so a change to their results or messages reaches
 * both modes.
 */
#include "launcher/verify_root.h"

#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http_session.h"
#include "engine/release_client.h"
#include "engine/signing_trust.h"
#include "engine/update_check.h"
#include "engine/verify_build.h"
#include "platform/file_system.h"
#include "state/current_version.h"
#include "state/install_root.h"
#include "state/kept_manifest.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// A file of its own outside the root: a running launcher's watcher may be fetching through
// the root's manifest.partial at the same time.
class OutsideTemporary {
  public:
    // Only a name is made up here; no file is created yet. Two random numbers make it unlikely
    // that checks running at once share one.
    OutsideTemporary() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("tellur-verify-" + std::to_string(random()) + std::to_string(random()));
    }
    // Runs also when the fetch throws, so the removal is attempted on either way out.
    ~OutsideTemporary() { removeQuietly(path_); }
    // A copy would hold the same path, and the first of the two destroyed would remove the file
    // under the other.
    OutsideTemporary(const OutsideTemporary&) = delete;
    OutsideTemporary& operator=(const OutsideTemporary&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

ServerManifest keptManifest(const std::filesystem::path& root, const std::string& version,
                            const std::string& document) {
    ServerManifest manifest = parseServerManifest(document, keptSigningTrust(root));
    // A manifest can parse and still belong to another build, so the version is compared before
    // any file is judged by it.
    if (manifest.version != version) {
        throw std::runtime_error("The kept manifest of " + version + " is that of " +
                                 manifest.version + ": " +
                                 toNarrow(keptManifestFile(root, version).native()));
    }
    return manifest;
}

ServerManifest fetchedManifest(const LaunchOptions& options, const std::string& version) {
    logLine("No signed manifest of " + version +
            " is kept in the root; fetching it from the release server.");
    ReleaseClient client{options, openHttpSession()};
    const OutsideTemporary temporary;
    // Verifying changes nothing, also not what the root has accepted.
    PublishedBuilds builds = fetchPublishedBuilds(client, temporary.path(), RootRecord::nothing);
    // The installed build may be either of the two published ones. With 1.0.0 released and 1.1.0
    // in rollout, an installed 1.1.0 returns here, 1.0.0 takes the released manifest below, and
    // 0.9.0 ends in the error.
    if (builds.rollout && builds.rollout->version == version)
        return std::move(*builds.rollout);
    ServerManifest manifest = std::move(builds.released);
    if (manifest.version != version) {
        throw std::runtime_error(channelDisplayName(options.channel) + " now publishes " +
                                 manifest.version + ", not the installed " + version +
                                 ", so its manifest is no longer served. Update with --once.");
    }
    return manifest;
}

std::string capitalised(std::string word) {
    // Only ASCII a to z are changed; an empty word or any other first character comes back as it
    // was.
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

std::string findingLine(const DamagedFile& file) {
    std::string line = capitalised(damageWord(file.damage)) + ": " + file.path;
    if (file.place == FilePlace::root)
        line += " (the launcher in the install root)";
    return line;
}

std::string summary(const std::string& version, const BuildCheck& check) {
    if (check.damaged.empty())
        return intactLine(version, check);
    // The map groups the findings by kind and orders them by the value of FileDamage, not by the
    // order found. Three findings, two of one kind and one of another, read as 3 files with the
    // counts 2 and 1 in the brackets.
    std::map<FileDamage, std::size_t> counts;
    for (const auto& file : check.damaged)
        ++counts[file.damage];
    std::string parts;
    for (const auto& [damage, count] : counts) {
        parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + damageWord(damage);
    }
    return version + " differs from what was published: " + std::to_string(check.damaged.size()) +
           " of its files (" + parts + ").";
}

}  // namespace

std::string activeVersion(const LaunchOptions& options) {
    auto version = readCurrentVersion(options.root);
    if (!version) {
        throw std::runtime_error("No build is installed in " + toNarrow(options.root.native()) +
                                 ".");
    }
    return *version;
}

RootCheck checkRoot(const LaunchOptions& options, const std::string& version) {
    const auto document = readKeptManifest(options.root, version);
    // A kept manifest of another version ends the check with an error; only the absence of one
    // leads to a fetch.
    RootCheck result{document ? keptManifest(options.root, version, *document)
                              : fetchedManifest(options, version),
                     {}};

    const std::string label = "Checking " + version + ": ";
    // No percentage equals -1, so the first report is shown even at 0%.
    int lastPercent = -1;
    result.check = checkInstalledBuild(
        result.manifest, options.root / kVersionsFolderName / toWide(version),
        options.root / kLauncherFileName, [&](std::uint64_t done, std::uint64_t total) {
            // Whole percents limit the output: 150 of 400 gives 37 and is shown, 151 of 400 gives
            // 37 again and is not. A total of zero counts as done, which also avoids dividing by
            // it.
            const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
            if (percent != lastPercent) {
                lastPercent = percent;
                showProgress(label + std::to_string(percent) + "%");
            }
        });
    // Logged after the check has ended, so findings do not mix with its progress display.
    for (const auto& file : result.check.damaged)
        logLine(findingLine(file));
    return result;
}

std::string intactLine(const std::string& version, const BuildCheck& check) {
    return version + " is as published: " + std::to_string(check.filesChecked) + " files checked.";
}

int verifyRoot(const LaunchOptions& options) {
    const std::string version = activeVersion(options);
    const RootCheck result = checkRoot(options, version);
    logLine(summary(version, result.check));
    // A differing launcher in the root is among the findings too, so it alone is enough for the
    // damage code.
    return result.check.damaged.empty() ? 0 : kVerifyFoundDamageExitCode;
}

}  // namespace tl::installer
