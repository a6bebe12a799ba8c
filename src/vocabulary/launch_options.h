#pragma once

#include <cstdint>

#include "platform/native_text.h"
#include "vocabulary/update_settings.h"

namespace tl::installer {

// The settings of one launcher process, parsed once from its command line.
struct LaunchOptions : UpdateSettings {
    std::int64_t interval = 120;
    bool once = false;
    bool afterUpdate = false;
    bool start = false;
    bool noShortcuts = false;
    bool noLaunch = false;
    bool noBrowser = false;
    bool verify = false;         // check the active build against its signed manifest
    bool repair = false;         // and put right what differs
    bool help = false;           // --help or -h: print the usage and exit
    NativeString forwardedArgs;  // the value options as typed, for a relaunched launcher
};

}  // namespace tl::installer
