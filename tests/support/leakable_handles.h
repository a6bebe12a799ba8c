#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tl::installer::testing {

// A file ("held-file.txt" in a folder) and a pipe opened the careless way, inheritable by
// every child, as a C runtime stream or a library may open them behind our back.
class LeakableHandles {
  public:
    explicit LeakableHandles(const std::filesystem::path& folder);
    ~LeakableHandles();
    LeakableHandles(const LeakableHandles&) = delete;
    LeakableHandles& operator=(const LeakableHandles&) = delete;

    // What the test child is given to look for them ("--list-handles" and, on Windows, the
    // handle values, which a child inherits unchanged).
    std::string childArguments() const;
    // The lines a child that holds none of them writes into "child-handles".
    std::vector<std::string> heldByAChildThatHoldsNone() const;
    // True when a child wrote into the pipe, which it can only do when it holds it.
    bool pipeReceivedAnything();

  private:
    std::intptr_t file_ = -1;
    std::intptr_t pipeRead_ = -1;
    std::intptr_t pipeWrite_ = -1;
};

}  // namespace tl::installer::testing
