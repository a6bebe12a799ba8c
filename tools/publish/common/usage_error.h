#pragma once

#include <stdexcept>

namespace tl::installer::publish {

// A command line the tool cannot act on; exits with 2 and points at --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tl::installer::publish
