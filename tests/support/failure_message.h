#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tl::installer::testing {

// The complete message `action` failed with, or "(no failure)" when it returned.
inline std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

}  // namespace tl::installer::testing
