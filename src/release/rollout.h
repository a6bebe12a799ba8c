#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tl::installer {

// A build released to a share of a channel's install roots first. It travels in the
// channel's server.json as the key "rollout", beside the fully released build that the rest
// of the document (and channels.json) still describes, so a launcher that knows nothing of
// rollouts keeps seeing that build:
//   "rollout": {"version": "1.1.0", "percent": 10, "manifest": "<signed manifest of 1.1.0>",
//               "halted": true, "earlier": ["1.0.9"]}
// "halted" and "earlier" may be absent. The manifest is the build's own signed document, so
// a root that takes the build keeps exactly what it was installed from.
struct Rollout {
    std::string version;
    unsigned percent = 0;  // 1 to 99
    std::string manifest;  // a signed envelope, read with parseServerManifest
    bool halted = false;   // it reaches no further roots
    // Builds of rollouts it replaced: roots that took one of those follow this one, so that
    // none of them is ever sent back to the fully released build.
    std::vector<std::string> earlier;
};

inline constexpr std::string_view kRolloutKey = "rollout";
inline constexpr unsigned kRolloutPlaces = 10000;  // places per root, 100 per percent

// The rollout of a manifest's body, or nothing when it has none. A rollout that is not in
// this form is ignored: the fully released build stays valid for every root.
std::optional<Rollout> parseRollout(const nlohmann::json& body);

nlohmann::ordered_json rolloutJson(const Rollout& rollout);

// The root's place among kRolloutPlaces for a rollout of `version`: drawn from the root's
// own identity, the same at every check; another build's rollout draws anew.
unsigned rolloutPlace(std::string_view rootIdentity, std::string_view version);

// Whether a root takes the rollout's build: the one it runs, one of the earlier rollouts it
// took, or (unless halted) a root with no build yet or whose place falls inside the share.
bool takesRollout(const Rollout& rollout, const std::optional<std::string>& currentVersion,
                  std::string_view rootIdentity);

}  // namespace tl::installer
