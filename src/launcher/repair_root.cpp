/*
 * Repairs the active build from the findings of a check. It refuses while the version is in use,
 * then checks the root and ends early when nothing differs. Otherwise the findings and the
 * manifest they were made against go to prepareRepair, and activateRepair follows only once that
 * has returned, so a failed preparation never reaches activation.
 */
#include "launcher/repair_root.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/http_session.h"
#include "engine/release_client.h"
#include "engine/repair_build.h"
#include "launcher/verify_root.h"
#include "state/install_root.h"
#include "state/version_in_use.h"
#include "vocabulary/console_output.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

std::string count(std::size_t number, const std::string& what) {
    return std::to_string(number) + " " + what;
}

// With 2 fetched, 5 kept, 1 left and a launcher this gives "Repaired 1.0.0: 2 downloaded again, 5
// kept, 1 not part of the build removed, the launcher replaced." Without a folder the counts are
// skipped: "Repaired 1.0.0: the launcher replaced."
std::string repairedLine(const std::string& version, const RepairPrepared& prepared) {
    std::string line = "Repaired " + version + ":";
    if (prepared.folder) {
        line +=
            " " + count(prepared.fetched, "downloaded again") + ", " + count(prepared.kept, "kept");
        if (prepared.left != 0)
            line += ", " + count(prepared.left, "not part of the build removed");
        if (prepared.launcher)
            line += ",";
    }
    if (prepared.launcher)
        line += " the launcher replaced";
    return line + ".";
}

}  // namespace

int repairRoot(const LaunchOptions& options) {
    const std::string version = activeVersion(options);
    // Its files are open and in use; a repaired copy could only take over at its restart.
    if (isVersionInUse(options.root / kVersionsFolderName / toWide(version))) {
        throw std::runtime_error("A server runs from " + version +
                                 " in this root. Stop it, then repair again.");
    }
    const RootCheck result = checkRoot(options, version);
    if (result.check.damaged.empty()) {
        logLine(intactLine(version, result.check) + " Nothing to repair.");
        return 0;
    }
    ReleaseClient client{options, openHttpSession()};
    const RepairPrepared prepared = prepareRepair(client, result.manifest, result.check);
    std::optional<std::string> active = version;
    activateRepair(options.root, version, active);
    logLine(repairedLine(version, prepared));
    return 0;
}

}  // namespace tl::installer
