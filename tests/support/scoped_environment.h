/*
 * Remembers, for each variable changed through set(), the value found before the first change, and
 * writes these back in the destructor. An empty optional stands for a variable that is not set.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/console.h"

namespace tl::installer::testing {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            apply(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        // Later calls for the same name must not save, or the test's own value would be restored.
        if (!saved_.count(name))
            saved_[name] = environmentVariable(name);
        apply(name, value);
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setEnvironmentVariable(name, *value);
        else
            removeEnvironmentVariable(name);
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tl::installer::testing
