#pragma once

#include <filesystem>

#include "platform/native_text.h"
#include "vocabulary/launch_options.h"

namespace tl::installer {

LaunchOptions parseCommandLine(int argc, const NativeChar* const* argv);

std::filesystem::path defaultRoot();

// One forwarded piece: ` name "value"`, quoted so that the command-line split of a
// relaunched launcher yields exactly `value`.
NativeString forwardedPiece(NativeStringView name, NativeStringView value);

}  // namespace tl::installer
