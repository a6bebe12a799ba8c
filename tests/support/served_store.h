#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {

// A release store in the test's folder that a real nginx serves, and the launcher that
// trusts the test key, copied out to run from there: the setting of the end-to-end tests.
class ServedStoreTest : public TempDirTest {
  protected:
    ServedStoreTest();

    // One line the launcher prints on its console.
    static std::string line(const std::string& text) { return "[Tellur Server] " + text + "\n"; }

    // The launcher with `arguments`, its user folders under the test's "home".
    ChildResult runLauncher(const std::vector<std::string>& arguments) const;

    // A build of `version`, made on first use in the test's folder: the test launcher, a
    // server that ends at once, and a main module that names the version.
    std::filesystem::path buildOf(const std::string& version) const;

    std::filesystem::path store_;
    NginxServer nginx_;
    std::filesystem::path launcher_;
};

}  // namespace tl::installer::testing
