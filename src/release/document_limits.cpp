/*
 * Builds the error text for a download that exceeds its byte limit.
 */
#include "release/document_limits.h"

namespace tl::installer {

std::string oversizedDocumentMessage(std::string_view address, std::uint64_t mostBytes) {
    std::string message = "Oversized download: " + std::string(address) + " is larger than " +
                          std::to_string(mostBytes) + " bytes";
    // Only whole MiB are named: 1572864 bytes (1.5 MiB) gets no suffix, as integer division would
    // show 1.
    if (mostBytes % (1024 * 1024) == 0)
        message += " (" + std::to_string(mostBytes / (1024 * 1024)) + " MiB)";
    return message + ", the most this launcher accepts.";
}

}  // namespace tl::installer
