#pragma once

#include <filesystem>
#include <string>

#include "platform/native_text.h"

namespace tl::installer {

// What one update reads: where the release server is, which channel it follows and the
// install root it brings the build into.
struct UpdateSettings {
    std::filesystem::path root;  // as typed, not made absolute
    NativeString server;         // always ends in '/'
    std::string channel;         // "live", "dev" or empty
};

}  // namespace tl::installer
