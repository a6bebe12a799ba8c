#pragma once

#include <string>

#include "vocabulary/launch_options.h"

namespace tl::installer {

// First-run setup; stores the prompted channel in `options` when it had none.
int runSetup(LaunchOptions& options);

// Asks for the channel until the answer is one; "live" on an empty answer or end of input.
std::string promptChannel();

}  // namespace tl::installer
