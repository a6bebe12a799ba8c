#include "supervisor/run_loop.h"

#include <stdexcept>

namespace tl::installer {

int runLoop(const LaunchOptions&) {
    throw std::runtime_error("This launcher cannot do that yet: the mode is not built.");
}

}  // namespace tl::installer
