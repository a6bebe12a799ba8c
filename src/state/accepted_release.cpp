#include "state/accepted_release.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

nlohmann::json readAll(const std::filesystem::path& path) {
    if (!fileExists(path))
        return nlohmann::json::object();
    nlohmann::json document =
        nlohmann::json::parse(readWholeFile(path), nullptr, /*allow_exceptions=*/true,
                              /*ignore_comments=*/false);
    if (!document.is_object())
        throw std::runtime_error("Invalid released.json");
    for (const auto& [channel, value] : document.items()) {
        if (!value.is_number_unsigned())
            throw std::runtime_error("Invalid released.json");
    }
    return document;
}

}  // namespace

std::optional<std::uint64_t> readAcceptedRelease(const std::filesystem::path& root,
                                                 const std::string& channel) {
    const nlohmann::json document = readAll(root / kReleasedFileName);
    const auto found = document.find(channel);
    if (found == document.end())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

void recordAcceptedRelease(const std::filesystem::path& root, const std::string& channel,
                           std::uint64_t released) {
    const auto path = root / kReleasedFileName;
    nlohmann::json document = readAll(path);
    const auto found = document.find(channel);
    if (found != document.end() && found->get<std::uint64_t>() >= released)
        return;
    document[channel] = released;
    writeFileAtomically(path, document.dump());
}

}  // namespace tl::installer
