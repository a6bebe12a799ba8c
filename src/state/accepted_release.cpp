/*
 * Keeps a counter and a manifest digest per channel in one flat JSON object. Each call reads and
 * validates the whole file again, and the recording calls change only their own channel's keys
 * before replacing the file in one write. Reading and writing are separate steps with no lock
 * here, so callers must not record into one root at the same time.
 */
#include "state/accepted_release.h"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "state/install_root.h"
#include "vocabulary/message_detail.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

std::string digestPrefix(const std::string& channel) {
    return channel + ".sha256.";
}

nlohmann::json readAll(const std::filesystem::path& path) {
    if (!fileExists(path))
        return nlohmann::json::object();
    nlohmann::json document =
        nlohmann::json::parse(readWholeFile(path), nullptr, /*allow_exceptions=*/true,
                              /*ignore_comments=*/false);
    if (!document.is_object())
        throw std::runtime_error(withDetail("Invalid released.json", toNarrow(path.native())));
    // Checks every value, digest keys included, so the later get<std::uint64_t>() calls meet only
    // unsigned integers; -1, 7.5 and "7" are all rejected.
    for (const auto& [channel, value] : document.items()) {
        if (!value.is_number_unsigned())
            throw std::runtime_error(withDetail("Invalid released.json", toNarrow(path.native())));
    }
    return document;
}

std::optional<AcceptedRelease> acceptedIn(const nlohmann::json& document,
                                          const std::string& channel) {
    const auto found = document.find(channel);
    if (found == document.end())
        return std::nullopt;
    AcceptedRelease accepted{found->get<std::uint64_t>(), std::nullopt};
    const std::string prefix = digestPrefix(channel);
    for (const auto& [key, value] : document.items()) {
        // A digest whose value differs is left over from another counter:
        // {"live":8,"live.sha256.ab":7} yields release 8 without a digest.
        if (key.starts_with(prefix) && value.get<std::uint64_t>() == accepted.released)
            accepted.manifestSha256 = key.substr(prefix.size());
    }
    return accepted;
}

}  // namespace

std::optional<AcceptedRelease> readAcceptedManifest(const std::filesystem::path& root,
                                                    const std::string& channel) {
    return acceptedIn(readAll(root / kReleasedFileName), channel);
}

std::optional<std::uint64_t> readAcceptedRelease(const std::filesystem::path& root,
                                                 const std::string& channel) {
    const auto accepted = readAcceptedManifest(root, channel);
    if (!accepted)
        return std::nullopt;
    return accepted->released;
}

void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released) {
    const auto path = root / kReleasedFileName;
    nlohmann::json document = readAll(path);
    const auto found = document.find(channel);
    // An equal or lower counter leaves the file untouched. A higher one leaves the old digest key
    // in place, which acceptedIn then ignores because its value no longer matches.
    if (found != document.end() && found->get<std::uint64_t>() >= released)
        return;
    document[channel] = released;
    writeFileAtomically(path, document.dump());
}

void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released, const std::string& manifestSha256) {
    const auto path = root / kReleasedFileName;
    nlohmann::json document = readAll(path);
    const auto accepted = acceptedIn(document, channel);
    // With 7 recorded, 6 is ignored; 7 is ignored if a digest is known and otherwise adds one; 8
    // goes through and replaces both.
    if (accepted && (accepted->released > released ||
                     (accepted->released == released && accepted->manifestSha256)))
        return;
    // Keys are gathered first because erasing from the object while iterating over it would
    // invalidate the iterator in use.
    std::vector<std::string> stale;
    for (const auto& [key, value] : document.items()) {
        if (key.starts_with(digestPrefix(channel)))
            stale.push_back(key);
    }
    for (const auto& key : stale)
        document.erase(key);
    document[channel] = released;
    document[digestPrefix(channel) + manifestSha256] = released;
    writeFileAtomically(path, document.dump());
}

}  // namespace tl::installer
