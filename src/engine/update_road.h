#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/release_client.h"

namespace tl::installer {

// The road of one update, taken by every flow in two steps: prepareUpdate makes the
// published build ready beside the active one, activateUpdate makes it the active one. The
// caller holds the install root (install_lock) for each step.

// What the preparation does with a published build that is not new: install it again, which
// completes a damaged version folder and fetches a differing launcher, or leave it alone.
enum class SameVersion { installAgain, leaveAlone };

// Whether the preparation announces a new build on the console before it downloads it.
enum class FoundLine { silent, printed };

struct UpdateRequest {
    // The build that is active or running now: its files are reused, and a published build
    // of its version is not new.
    std::optional<std::string> current;
    // A build prepared earlier and not activated yet: not new either.
    std::optional<std::string> prepared;
    SameVersion sameVersion = SameVersion::installAgain;
    FoundLine foundLine = FoundLine::silent;
};

struct PreparedUpdate {
    std::string version;  // of the channel's published build
    bool isNew = false;   // neither the current nor the prepared build
};

// Checks the channel and installs its published build into versions/<version>, leaving a
// differing launcher as TellurServer.new.exe. current.json and TellurServer.exe stay as they
// are: nothing of the update is visible yet.
PreparedUpdate prepareUpdate(ReleaseClient& client, const UpdateRequest& request);

// Makes the prepared `version` active: current.json names it and the other builds are pruned
// (but one a server still runs from), then a waiting launcher takes TellurServer.exe; true
// when one did. The build goes first, so that a cut in between leaves the new build with the
// old launcher, which runs it, and a waiting launcher that the next run puts in place. When
// another launcher moved the root on meanwhile and its pruning took the prepared build, the
// build current.json names stands instead. `active` is set to the build current.json names as
// soon as it is switched, so that it holds also when the launcher's replacement fails.
bool activateUpdate(const std::filesystem::path& root, const std::string& version,
                    std::optional<std::string>& active);

}  // namespace tl::installer
