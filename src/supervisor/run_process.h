#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/native_text.h"
#include "platform/process.h"

namespace tl::installer {

// Starts `program` with `arguments` in `workingFolder`; waiting until it exits, returns its
// exit code, otherwise 0 (startProcess).
int runProcess(const std::filesystem::path& program, const NativeString& arguments,
               const std::filesystem::path& workingFolder, ProcessWait wait,
               std::uint32_t creationFlags);

// The same with the wait as a flag: true waits until the program exits.
int runProcess(const std::filesystem::path& program, const NativeString& arguments,
               const std::filesystem::path& workingFolder, bool wait, std::uint32_t creationFlags);

}  // namespace tl::installer
