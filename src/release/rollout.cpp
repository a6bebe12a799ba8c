/*
 * Reads and writes the rollout object and decides whether an install root takes its build. Parsing
 * turns malformed data into nothing instead of letting an exception out. The decision looks first
 * at the build the root runs, then at the halt, and last at a place computed by hashing, so no
 * draw has to be stored.
 */
#include "release/rollout.h"

#include <algorithm>

#include "platform/sha256.h"
#include "release/release_path.h"

namespace tl::installer {

std::optional<Rollout> parseRollout(const nlohmann::json& body) {
    const auto found = body.find(kRolloutKey);
    if (found == body.end() || !found->is_object())
        return std::nullopt;
    const nlohmann::json& value = *found;
    try {
        Rollout rollout;
        rollout.version = validateReleasePath(value.at("version"), /*singleComponent=*/true);
        const auto& percent = value.at("percent");
        // The range is tested at 64 bits before narrowing to unsigned; otherwise 4294967306 could
        // pass as 10. A negative number or 10.0 is not unsigned and is refused as well.
        if (!percent.is_number_unsigned() || percent.get<std::uint64_t>() < 1 ||
            percent.get<std::uint64_t>() > 99) {
            return std::nullopt;
        }
        rollout.percent = percent.get<unsigned>();
        rollout.manifest = value.at("manifest").get<std::string>();
        // A "halted" that is no boolean throws, so the rollout is dropped instead of being taken
        // as not halted.
        rollout.halted = value.value("halted", false);
        if (const auto earlier = value.find("earlier"); earlier != value.end()) {
            for (const auto& version : earlier->get<std::vector<nlohmann::json>>())
                rollout.earlier.push_back(validateReleasePath(version, true));
        }
        return rollout;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Optional keys are written only when they differ from their defaults, which parseRollout restores
// when they are absent.
nlohmann::ordered_json rolloutJson(const Rollout& rollout) {
    nlohmann::ordered_json value{
        {"version", rollout.version}, {"percent", rollout.percent}, {"manifest", rollout.manifest}};
    if (rollout.halted)
        value["halted"] = true;
    if (!rollout.earlier.empty())
        value["earlier"] = rollout.earlier;
    return value;
}

unsigned rolloutPlace(std::string_view rootIdentity, std::string_view version) {
    Sha256 hash;
    hash.update(rootIdentity.data(), rootIdentity.size());
    // The separator keeps "a" with "bc" apart from "ab" with "c". A parsed version holds no '/',
    // so the last slash marks the split.
    hash.update("/", 1);
    hash.update(version.data(), version.size());
    const auto digest = hash.finish();
    std::uint64_t number = 0;
    // Takes the first eight digest bytes, highest first, so the number is the same whatever the
    // machine's byte order.
    for (std::size_t i = 0; i < 8; ++i)
        number = number << 8 | digest[i];
    return static_cast<unsigned>(number % kRolloutPlaces);
}

bool takesRollout(const Rollout& rollout, const std::optional<std::string>& currentVersion,
                  std::string_view rootIdentity) {
    // This comes before the halt, so a root already on this build or an earlier rollout keeps
    // following it after a halt.
    if (currentVersion && (*currentVersion == rollout.version ||
                           std::find(rollout.earlier.begin(), rollout.earlier.end(),
                                     *currentVersion) != rollout.earlier.end())) {
        return true;
    }
    if (rollout.halted)
        return false;
    if (!currentVersion)
        return true;
    // At 10 percent, places 0 to 999 take the build. Raising it to 20 adds 1000 to 1999 and drops
    // nobody, since the percentage plays no part in the draw.
    return rolloutPlace(rootIdentity, rollout.version) < rollout.percent * (kRolloutPlaces / 100);
}

}  // namespace tl::installer
