#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// The last accepted copy of a release document that the server replaces in place
// ("channels.json", "live/server.json"), with what the server said identifies that version
// of it, so that the next check can ask "has it changed?" instead of fetching it whole.
// Kept in the root's "documents" folder under the document's own address. A kept copy is
// never trusted for being there: it goes through every check a fresh copy goes through.
struct KeptDocument {
    std::string url;           // where it came from: validators mean nothing on another server
    std::string etag;          // the ETag as sent, quotes included; empty when none came
    std::string lastModified;  // the Last-Modified date as sent; empty when none came
    std::string bytes;         // the document exactly as it arrived
};

// The kept copy of `address`, or nothing when there is none or it cannot be read as one
// (a damaged record only costs a full fetch).
std::optional<KeptDocument> readKeptDocument(const std::filesystem::path& root,
                                             std::string_view address);

// Keeps `document` for `address`, replacing the copy kept before in one atomic step.
void keepDocument(const std::filesystem::path& root, std::string_view address,
                  const KeptDocument& document);

// Drops the kept copy of `address`, if any; errors are ignored (the next fetch is whole).
void forgetKeptDocument(const std::filesystem::path& root, std::string_view address);

}  // namespace tl::installer
