#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/native_text.h"

namespace tl::installer {

// The creation flag that gives a started program a console of its own (a new session here).
inline constexpr std::uint32_t kCreateNewConsole = 0x00000010;
// No creation flags: the program shares this process's console.
inline constexpr std::uint32_t kNoCreationFlags = 0;

// Whether the start of a program waits for it to end.
enum class ProcessWait { untilExit, none };

// Starts `program` with the command line "\"program\" arguments", split into arguments the
// way the Windows C runtime splits a command line. Waiting until it exits, returns the exit
// code (128 plus the signal number for a child ended by a signal); otherwise 0. A failed
// start throws a system error "Could not start " + the program's file name.
int startProcess(const std::filesystem::path& program, const NativeString& arguments,
                 const std::filesystem::path& workingFolder, ProcessWait wait,
                 std::uint32_t creationFlags);

// True when standard input is a terminal whose foreground process group is this process's:
// a program started beside us would lose that terminal once we end.
bool holdsForegroundTerminal();

// Runs `program` in place of this process (same process, same terminal), with the command
// line and working folder that startProcess would give it. Returns only by throwing the
// system error "Could not start " + the program's file name; then nothing has changed.
[[noreturn]] void replaceProcess(const std::filesystem::path& program,
                                 const NativeString& arguments,
                                 const std::filesystem::path& workingFolder);

// The splitting rule used above: white space separates, double quotes group, backslashes
// escape only before a double quote.
std::vector<NativeString> splitCommandLine(NativeStringView commandLine);

}  // namespace tl::installer
