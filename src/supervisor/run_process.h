#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/native_text.h"
#include "platform/process.h"

namespace tl::installer {

// Starts `program` with `arguments` in `workingFolder`; with `wait`, returns its exit code.
int runProcess(const std::filesystem::path& program, const NativeString& arguments,
               const std::filesystem::path& workingFolder, bool wait, std::uint32_t creationFlags);

}  // namespace tl::installer
