/*
 * Stores the release channel as a small JSON object and reads it back leniently: content that is
 * damaged or names no known channel counts as absent, and the next source decides. The writer asks
 * the reader first, so an unchanged channel costs no write.
 */
#include "state/channel_file.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "state/install_root.h"
#include "vocabulary/release_channel.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

std::optional<std::string> storedChannel(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // Without exceptions a parse failure gives a discarded value, which the is_object test below
    // turns away.
    const auto document = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false,
                                                /*ignore_comments=*/false);
    if (!document.is_object())
        return std::nullopt;
    const auto found = document.find("channel");
    if (found == document.end() || !found->is_string())
        return std::nullopt;
    return channelFromWord(toWide(found->get<std::string>()));
}

}  // namespace

std::string readChannel(const std::filesystem::path& root) {
    const auto path = root / kChannelFileName;
    if (fileExists(path)) {
        if (auto channel = storedChannel(path))
            return *channel;
    }
    if (fileExists(root / kDevAccessFileName))
        return "dev";
    return "";
}

void writeChannel(const std::filesystem::path& root, const std::string& channel) {
    const auto path = root / kChannelFileName;
    // Needs both tests: "dev" can come from dev-access.json alone, and then channel.json must
    // still be written.
    if (readChannel(root) == channel && fileExists(path))
        return;
    const nlohmann::json document = {{"channel", channel}};
    writeFileAtomically(path, document.dump());
}

}  // namespace tl::installer
