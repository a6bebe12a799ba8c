#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tl::installer::testing {

// Writes a build folder: `launcherBinary` copied as TellurServer.exe (skipped when empty)
// and each of `files` ("/"-separated release path to content). Names ending in ".exe" are
// made executable, as an installed build has them.
void makeBuild(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
               const std::filesystem::path& launcherBinary);

// A copy of the test's private key with mode 0600 (the publisher refuses a key others can
// read), kept in `folder`; made on first use.
std::filesystem::path privateTestKey(const std::filesystem::path& folder);

// Runs the real tellur-publish with `arguments`.
ChildResult runPublishTool(const std::vector<std::string>& arguments);

// Publishes `build` as `version` on `channel` ("live" or "dev") into `store`, signed with the
// test key. Compresses at level 3 (quick) unless `extraArgs` names a --level. Throws with the
// tool's standard error when it fails.
void publish(const std::filesystem::path& store, const std::filesystem::path& build,
             const std::string& version, const std::string& channel,
             const std::vector<std::string>& extraArgs = {});

// The two halves of publish: add a build to the store, then release it on a channel.
void addBuild(const std::filesystem::path& store, const std::filesystem::path& build,
              const std::string& version, const std::vector<std::string>& extraArgs = {});
void releaseBuild(const std::filesystem::path& store, const std::string& version,
                  const std::string& channel);

}  // namespace tl::installer::testing
