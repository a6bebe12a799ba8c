/*
 * Passes process starts on to startProcess, with an overload that maps a bool wait onto
 * ProcessWait.
 */
#include "supervisor/run_process.h"

namespace tl::installer {

int runProcess(const std::filesystem::path& program, const NativeString& arguments,
               const std::filesystem::path& workingFolder, ProcessWait wait,
               std::uint32_t creationFlags) {
    return startProcess(program, arguments, workingFolder, wait, creationFlags);
}

int runProcess(const std::filesystem::path& program, const NativeString& arguments,
               const std::filesystem::path& workingFolder, bool wait, std::uint32_t creationFlags) {
    // The ProcessWait argument selects the other overload; handing on the bool would call this one
    // again without end.
    return runProcess(program, arguments, workingFolder,
                      wait ? ProcessWait::untilExit : ProcessWait::none, creationFlags);
}

}  // namespace tl::installer
