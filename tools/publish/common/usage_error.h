#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tl::installer::publish {

// A command line the tool cannot act on; exits with 2 and points at --help, or shows the
// command's usage when it carries one.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& message, std::string usageText = {})
        : std::runtime_error(message), usage(std::move(usageText)) {}
    std::string usage;
};

}  // namespace tl::installer::publish
