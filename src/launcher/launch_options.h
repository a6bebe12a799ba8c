#pragma once

// The settings and their command line under the name callers have always included.
#include "launcher/command_line.h"
#include "vocabulary/launch_options.h"
#include "vocabulary/release_channel.h"
