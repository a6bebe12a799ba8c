#include "support/standin_program.h"

#include <string>

#include <unistd.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Field 6 of the stat line is the session id, which sharesOurConsole compares with its own.
constexpr std::string_view kRecord = R"(#!/bin/sh
here=$(dirname "$0")
for argument in "$@"; do printf '%s\n' "$argument"; done > "$here/args"
pwd > "$here/cwd"
printf '%s\n' "${TELLUR_PROBE-unset}" > "$here/env"
cut -d' ' -f6 /proc/$$/stat > "$here/console"
echo $$ > "$here/pid"
)";

// 3000 tries of 0.01 s make the half minute; "done" is written even if "go" never came.
constexpr std::string_view kWaitForGo = R"(
for attempt in $(seq 3000); do [ -e "$here/go" ] && break; sleep 0.01; done
touch "$here/done"
)";

constexpr std::string_view kEnd = R"(exit $(cat "$here/exit-code" 2>/dev/null || echo 0)
)";

}  // namespace

fs::path installStandIn(const fs::path& folder, const std::string& name, StandInEnding ending) {
    const fs::path program = folder / name;
    std::string script(kRecord);
    if (ending == StandInEnding::afterGo)
        script += kWaitForGo;
    script += kEnd;
    writeFile(program, script);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return program;
}

fs::path standInServerProgram() {
    return fs::path(TELLUR_TEST_FIXTURES) / "standin" / "node.exe";
}

bool sharesOurConsole(const fs::path& folder) {
    std::string session = readFile(folder / "console");
    // echo and cut end their output with a newline, which std::to_string does not.
    while (!session.empty() && session.back() == '\n')
        session.pop_back();
    return session == std::to_string(::getsid(0));
}

}  // namespace tl::installer::testing
