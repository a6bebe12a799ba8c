#include "support/standin_program.h"

#include <sstream>
#include <string>

#include <windows.h>

#include "platform/executable.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {

namespace fs = std::filesystem;

namespace {

// A program built beside this test program.
fs::path builtBeside(const char* name) {
    return runningExecutablePath().value().parent_path() / name;
}

}  // namespace

fs::path installStandIn(const fs::path& folder, const std::string& name, StandInEnding ending) {
    const fs::path program = folder / name;
    fs::create_directories(folder);
    // The test child, built beside this test program, turns stand-in when it finds the file.
    fs::copy_file(builtBeside(TELLUR_TEST_CHILD_NAME), program,
                  fs::copy_options::overwrite_existing);
    writeFile(folder / "stand-in", ending == StandInEnding::afterGo ? "wait-for-go\n" : "record\n");
    return program;
}

fs::path standInServerProgram() {
    return builtBeside(TELLUR_STANDIN_SERVER_NAME);
}

// Under a test command whose output goes to files this process may have no console at all;
// then a child that shares it has none either.
bool sharesOurConsole(const fs::path& folder) {
    std::istringstream attached(readFile(folder / "console"));
    const std::string us = std::to_string(GetCurrentProcessId());
    bool any = false;
    for (std::string process; std::getline(attached, process);) {
        if (process == us)
            return true;
        any = true;
    }
    DWORD ours = 0;
    return !any && GetConsoleProcessList(&ours, 1) == 0;
}

}  // namespace tl::installer::testing
