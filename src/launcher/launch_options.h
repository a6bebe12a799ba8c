#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/native_text.h"

namespace tl::installer {

// The settings of one launcher process, parsed once from its command line.
struct LaunchOptions {
    std::filesystem::path root;  // as typed, not made absolute
    NativeString server;         // always ends in '/'
    std::int64_t interval = 120;
    bool once = false;
    bool afterUpdate = false;
    bool start = false;
    bool noShortcuts = false;
    bool noLaunch = false;
    bool noBrowser = false;
    std::string channel;          // "live", "dev" or empty
    NativeString forwardedArgs;  // the value options as typed, for a relaunched launcher
};

LaunchOptions parseCommandLine(int argc, const NativeChar* const* argv);

// "live"/"1" and "dev"/"2" in any letter case; nothing for any other word.
std::optional<std::string> channelFromWord(NativeStringView word);

std::filesystem::path defaultRoot();

// One forwarded piece: ` name "value"`, quoted so that the command-line split of a
// relaunched launcher yields exactly `value`.
NativeString forwardedPiece(NativeStringView name, NativeStringView value);

}  // namespace tl::installer
