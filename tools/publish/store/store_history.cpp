/*
 * Keeps the store's release times in a JSON file, converting between RFC 3339 text and whole
 * seconds. Each change is a full cycle: recordRelease reads the whole history, alters it in memory
 * and writes it all back. It takes no lock itself, so overlapping calls could lose an entry unless
 * the caller holds the one from lockStore.
 */
#include "store/store_history.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "release/release_time.h"

namespace tl::installer::publish {
namespace {

std::filesystem::path historyFile(const Store& store) {
    return store.root() / "history.json";
}

std::chrono::sys_seconds timeIn(const nlohmann::json& value) {
    const auto time = parseRfc3339Time(value.get<std::string>());
    if (!time)
        throw std::runtime_error("not a time: " + value.get<std::string>());
    return *time;
}

}  // namespace

std::chrono::sys_seconds secondsNow() {
    // Drops the fraction, as 13:00:00.9 becomes 13:00:00, so a time is the same after being
    // written and read back.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

StoreHistory readStoreHistory(const Store& store) {
    const auto file = historyFile(store);
    StoreHistory history;
    // Only a missing file means an empty history. A damaged one throws below; treating it as empty
    // would let the next recordRelease overwrite the recorded times.
    if (!std::filesystem::exists(file))
        return history;
    try {
        const auto document = nlohmann::json::parse(readSmallFile(file));
        // A missing section reads as empty. The object is kept in a named variable because items()
        // only refers to it, and a temporary could be gone before the loop runs.
        const auto channels = document.value("channels", nlohmann::json::object());
        for (const auto& [channel, release] : channels.items()) {
            history.channels[channel] = {release.at("version").get<std::string>(),
                                         timeIn(release.at("releasedAt"))};
        }
        const auto unnamed = document.value("unnamedSince", nlohmann::json::object());
        for (const auto& [version, since] : unnamed.items())
            history.unnamedSince[version] = timeIn(since);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot read " + file.string() + ": " + error.what());
    }
    return history;
}

void writeStoreHistory(const Store& store, const StoreHistory& history) {
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [channel, release] : history.channels) {
        channels[channel] = {{"version", release.version},
                             {"releasedAt", formatRfc3339Utc(release.at)}};
    }
    nlohmann::json unnamed = nlohmann::json::object();
    for (const auto& [version, since] : history.unnamedSince)
        unnamed[version] = formatRfc3339Utc(since);
    writeFileAtomically(historyFile(store),
                        nlohmann::json{{"channels", channels}, {"unnamedSince", unnamed}}.dump());
}

void recordRelease(const Store& store, const std::string& channel, const std::string& version,
                   const std::string& before, bool beforeStillNamed) {
    StoreHistory history = readStoreHistory(store);
    const auto now = secondsNow();
    history.channels[channel] = {version, now};
    // A build that is named again loses its old entry, so a later removal starts from a new time.
    history.unnamedSince.erase(version);
    // Going from "1.0" to "1.1" marks "1.0" as unnamed from now, unless it is still named
    // elsewhere. Releasing "1.1" over itself only renews the channel's time, and a first release
    // has no predecessor to mark.
    if (!before.empty() && before != version && !beforeStillNamed)
        history.unnamedSince[before] = now;
    writeStoreHistory(store, history);
}

}  // namespace tl::installer::publish
