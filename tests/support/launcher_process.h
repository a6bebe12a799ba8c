#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tl::installer::testing {

// The real launcher (trusting the test key) copied to `folder` under `name`, ready to run.
std::filesystem::path installTestLauncher(const std::filesystem::path& folder,
                                          const std::string& name = "TellurServer.exe");

// The launcher as it was before release manifests carried a counter and an expiry, copied
// into `folder` as TellurServer.exe.
struct LegacyLauncher {
    std::filesystem::path program;  // empty where it could not be built here
    std::string unavailable;        // why not, then
};
LegacyLauncher installLegacyLauncher(const std::filesystem::path& folder);

// Options for running a launcher without touching the real user folders: HOME and the XDG
// folders live under `home`, and the server's state folder too.
ChildOptions isolatedLauncherOptions(const std::filesystem::path& home);

}  // namespace tl::installer::testing
