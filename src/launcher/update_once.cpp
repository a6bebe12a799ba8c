#include "launcher/update_once.h"

#include <stdexcept>

namespace tl::installer {

int updateOnce(const LaunchOptions&) {
    throw std::runtime_error("This launcher cannot do that yet: the mode is not built.");
}

}  // namespace tl::installer
