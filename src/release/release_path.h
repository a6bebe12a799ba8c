#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tl::installer {

// Returns the string held in `value` unchanged when it is a valid release path (one
// component only when `singleComponent`); throws otherwise.
std::string validateReleasePath(const nlohmann::json& value, bool singleComponent);

// The paths of one build. Windows folds letter case, so two paths that differ only in ASCII
// letter case would be one file there.
class CaseInsensitivePaths {
  public:
    // The path added before that names the same file as `path`; nothing when there is none,
    // and then `path` is added.
    std::optional<std::string> add(std::string_view path);
    // Room for `count` paths in all, so that adding them never rehashes.
    void reserve(std::size_t count) { byFoldedPath_.reserve(count); }

  private:
    std::unordered_map<std::string, std::string> byFoldedPath_;
};

}  // namespace tl::installer
