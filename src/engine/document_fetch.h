#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/download_file.h"
#include "engine/release_client.h"

namespace tl::installer {

struct DocumentRequest {
    std::uint64_t mostBytes = 0;  // larger documents are refused while they arrive
    std::string query;            // appended to the address, for caches that ignore no-cache
    const DocumentValidators* unlessUnchanged = nullptr;
};

struct FetchedBytes {
    std::string bytes;  // empty when the server confirmed the validators (answer.notModified)
    DownloadedFile answer;
};

// One document of the release server at its address relative to the server, through the
// file `temporary`, which is removed first and again once read. Every document is replaced
// in place on the server, so a cache on the way must ask it.
FetchedBytes fetchDocumentBytes(ReleaseClient& client, const std::filesystem::path& temporary,
                                std::string_view relativeAddress, const DocumentRequest& request);

}  // namespace tl::installer
