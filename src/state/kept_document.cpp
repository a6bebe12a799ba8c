#include "state/kept_document.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

// One file per document: a line with where it came from and its validators as a JSON
// object, then the document's bytes. One file, so that one atomic replace keeps the copy and
// its validators together.
std::filesystem::path recordPath(const std::filesystem::path& root, std::string_view address) {
    return root / kKeptDocumentsFolderName / std::filesystem::path(std::string(address));
}

}  // namespace

std::optional<KeptDocument> readKeptDocument(const std::filesystem::path& root,
                                             std::string_view address) {
    std::optional<std::string> record = tryReadWholeFile(recordPath(root, address));
    if (!record)
        return std::nullopt;
    const auto lineEnd = record->find('\n');
    if (lineEnd == std::string::npos)
        return std::nullopt;
    const nlohmann::json head = nlohmann::json::parse(record->substr(0, lineEnd), nullptr, false);
    if (!head.is_object())
        return std::nullopt;
    const auto text = [&head](const char* key) -> std::optional<std::string> {
        const auto found = head.find(key);
        if (found == head.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    const auto url = text("url");
    const auto etag = text("etag");
    const auto lastModified = text("lastModified");
    if (!url || !etag || !lastModified)
        return std::nullopt;
    // The document moves out of the record: a manifest of thousands of files is read once,
    // not copied.
    record->erase(0, lineEnd + 1);
    return KeptDocument{*url, *etag, *lastModified, std::move(*record)};
}

void keepDocument(const std::filesystem::path& root, std::string_view address,
                  const KeptDocument& document) {
    const auto path = recordPath(root, address);
    createFolders(path.parent_path());
    const nlohmann::json head = {
        {"url", document.url}, {"etag", document.etag}, {"lastModified", document.lastModified}};
    // A header a server sent need not be UTF-8: replace what is not rather than fail.
    std::string record = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    record += '\n';
    record += document.bytes;
    writeFileAtomically(path, record);
}

void forgetKeptDocument(const std::filesystem::path& root, std::string_view address) {
    removeQuietly(recordPath(root, address));
}

}  // namespace tl::installer
