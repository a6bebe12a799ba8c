#pragma once

#include "vocabulary/launch_options.h"

namespace tl::installer {

// --repair: checks the root as --verify does, then puts right what differs by the road of an
// update: a repaired copy of the active build (sound files kept, the others downloaded again,
// files not part of the build left out) replaces the active folder, and a differing launcher
// is replaced. Refuses while a server runs from the build. The caller holds the root's lock.
int repairRoot(const LaunchOptions& options);

}  // namespace tl::installer
