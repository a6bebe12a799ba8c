#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/usage_error.h"

namespace tl::installer::publish {

struct Command {
    std::string name;  // "keygen", "add", ...; empty for the tool's own --help
    std::map<std::string, std::string> options;  // without the leading "--"; "" for a flag
    bool help = false;

    const std::string& required(const std::string& option) const;
    std::optional<std::string> optional(const std::string& option) const;
    bool flag(const std::string& option) const;  // an option without a value, given
};

// Parses "COMMAND --option VALUE ..." (or "--option=VALUE"); each option once, only the
// options the command knows.
Command parseCommandLine(const std::vector<std::string>& arguments);

// The help text of the tool (empty name) or of one command.
std::string helpText(const std::string& command);

}  // namespace tl::installer::publish
