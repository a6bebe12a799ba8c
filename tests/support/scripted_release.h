#pragma once

#include <filesystem>

#include "engine/http_session.h"
#include "engine/release_client.h"
#include "support/native.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "vocabulary/launch_options.h"

namespace tl::installer::testing {

// An install root in the test's folder, and the launch options of a launcher that keeps it
// and asks a scripted release server for its files.
class ScriptedReleaseTest : public TempDirTest {
  protected:
    ScriptedReleaseTest() { options_.root = dir() / "root"; }

    const std::filesystem::path& root() const { return options_.root; }

    // A client of `server`, as one run of the launcher makes it.
    ReleaseClient clientOf(const ScriptedHttpServer& server) {
        options_.server = native(server.url());
        return ReleaseClient{options_, openHttpSession()};
    }

    LaunchOptions options_;
};

}  // namespace tl::installer::testing
