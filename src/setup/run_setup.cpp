#include "setup/run_setup.h"

#include <stdexcept>

namespace tl::installer {

int runSetup(LaunchOptions&) {
    throw std::runtime_error("This launcher cannot do that yet: the mode is not built.");
}

}  // namespace tl::installer
