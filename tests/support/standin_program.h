#pragma once

#include <filesystem>
#include <string>

namespace tl::installer::testing {

// How a stand-in ends once it has recorded its start.
enum class StandInEnding {
    // With the code in "exit-code" beside it (0 without one).
    atOnce,
    // Once a file "go" appears beside it (half a minute at most): leaves "done", then ends as
    // above.
    afterGo,
};

// Puts a program standing in for the server at `folder` / `name`: a shell script here, a copy
// of the test child on Windows. Started with any arguments, it records beside itself, one
// value a line: "args" (its arguments), "cwd" (its working folder), "env" (TELLUR_PROBE, or
// "unset"), "console" (what sharesOurConsole reads) and "pid"; on Windows also "program" (the
// first word of its command line, as the runtime splits it).
std::filesystem::path installStandIn(const std::filesystem::path& folder, const std::string& name,
                                     StandInEnding ending = StandInEnding::atOnce);

// Whether the stand-in that recorded into `folder` ran in this process's console (this
// process's session here).
bool sharesOurConsole(const std::filesystem::path& folder);

// The server a published test build carries as node.exe (support/server_builds.h), which
// records each run under its install root: tests/fixtures/standin/node.exe here, the
// program of support/standin_server_win32.cpp on Windows.
std::filesystem::path standInServerProgram();

}  // namespace tl::installer::testing
