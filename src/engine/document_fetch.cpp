/*
 * Fetches one document into memory by way of a temporary file, turning a size refusal into an
 * error built from the document's address and limit.
 */
#include "engine/document_fetch.h"

#include <stdexcept>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "release/document_limits.h"
#include "vocabulary/text.h"

namespace tl::installer {

FetchedBytes fetchDocumentBytes(ReleaseClient& client, const std::filesystem::path& temporary,
                                std::string_view relativeAddress, const DocumentRequest& request) {
    // A call that throws skips the removal at the end, so its partial file can still be here.
    removeFile(temporary);
    FetchedBytes fetched;
    try {
        fetched.answer = downloadFile(
            client.session, client.options.server + toWide(relativeAddress) + toWide(request.query),
            temporary,
            {.caching = HttpCaching::revalidate,
             .cancel = client.cancel,
             .mostBytes = request.mostBytes,
             .unlessUnchanged = request.unlessUnchanged});
    } catch (const DownloadTooLarge&) {
        // Reached before the file is opened when Content-Length already exceeds mostBytes,
        // otherwise once the received bytes pass it.
        throw std::runtime_error(oversizedDocumentMessage(relativeAddress, request.mostBytes));
    }
    // A 304 carries no body to read back.
    if (fetched.answer.notModified)
        return fetched;
    fetched.bytes = readWholeFile(temporary);
    removeFile(temporary);
    return fetched;
}

}  // namespace tl::installer
