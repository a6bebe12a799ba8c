/*
 * Sets up a release store served by nginx and a copied launcher, then runs that launcher or makes
 * builds on demand.
 */
#include "support/served_store.h"

#include "support/launcher_process.h"
#include "support/release_store.h"

namespace tl::installer::testing {
namespace {

// Returns the path so that the folder exists before nginx_, initialised after store_, is given it.
std::filesystem::path madeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

ServedStoreTest::ServedStoreTest()
    : store_(madeFolder(dir() / "store")),
      nginx_(store_),
      launcher_(installTestLauncher(dir() / "bin")) {}

ChildResult ServedStoreTest::runLauncher(const std::vector<std::string>& arguments) const {
    return runChild(launcher_, arguments, isolatedLauncherOptions(dir() / "home"));
}

std::filesystem::path ServedStoreTest::buildOf(const std::string& version) const {
    const auto folder = dir() / ("build-" + version);
    // An existing folder counts as a finished build, so repeated calls for one version share it.
    if (!std::filesystem::exists(folder)) {
        makeBuild(folder,
                  {{"node.exe", "#!/bin/sh\nexit 0\n"},
                   {"services/hosting/main.mjs", "// " + version + "\n"}},
                  TELLUR_TEST_LAUNCHER);
    }
    return folder;
}

}  // namespace tl::installer::testing
