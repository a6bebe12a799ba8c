#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tl::installer::testing {

// The real launcher (trusting the test key) copied to `folder` under `name`, ready to run.
std::filesystem::path installTestLauncher(const std::filesystem::path& folder,
                                          const std::string& name = "TellurServer.exe");

// Options for running a launcher without touching the real user folders: HOME and the XDG
// folders live under `home`, and the server's state folder too.
ChildOptions isolatedLauncherOptions(const std::filesystem::path& home);

}  // namespace tl::installer::testing
