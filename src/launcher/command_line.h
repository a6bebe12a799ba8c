#pragma once

#include <filesystem>
#include <vector>

#include "platform/native_text.h"
#include "vocabulary/launch_options.h"

namespace tl::installer {

// One option as the usage shows it.
struct CommandLineOption {
    const char* name;         // "--root"
    const char* value;        // "FOLDER"; nullptr for a flag
    const char* description;  // one line
};

// Every option, in the order the command line is matched against them.
std::vector<CommandLineOption> commandLineOptions();

LaunchOptions parseCommandLine(int argc, const NativeChar* const* argv);

std::filesystem::path defaultRoot();

// One forwarded piece: ` name "value"`, quoted so that the command-line split of a
// relaunched launcher yields exactly `value`.
NativeString forwardedPiece(NativeStringView name, NativeStringView value);

}  // namespace tl::installer
