#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tl::installer::testing {

struct ChildOptions {
    std::filesystem::path workingFolder;  // empty: the test's own
    // Variables to set (a value) or to remove (nothing) in the inherited environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::string input;  // written to standard input, which is then closed
    std::chrono::seconds timeout{120};
};

struct ChildResult {
    int exitCode = -1;   // 128 + signal when killed by a signal
    std::string output;  // standard output
    std::string errors;  // standard error
    bool timedOut = false;
};

// Runs a real program to its end and captures what it printed.
ChildResult runChild(const std::filesystem::path& program,
                     const std::vector<std::string>& arguments, const ChildOptions& options = {});

}  // namespace tl::installer::testing
