#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tl::installer {

// Returns the string held in `value` unchanged when it is a valid release path (one
// component only when `singleComponent`); throws otherwise.
std::string validateReleasePath(const nlohmann::json& value, bool singleComponent);

}  // namespace tl::installer
