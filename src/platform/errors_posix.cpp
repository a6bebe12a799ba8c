/*
 * Turns errno values and libcurl result codes into std::system_error objects that carry the
 * caller's context, and empties OpenSSL's error queue.
 */
#include "platform/errors.h"

#include <cerrno>

#include <curl/curl.h>
#include <openssl/err.h>

namespace tl::installer {
namespace {

class CurlCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override {
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
};

}  // namespace

std::system_error errnoError(int errorNumber, const std::string& context) {
    return std::system_error(errorNumber, std::system_category(), context);
}

void throwErrno(const std::string& context) {
    throw errnoError(errno, context);
}

const std::error_category& curlCategory() {
    // Error categories compare by address, so the codes compare equal only because every caller
    // gets this one object.
    static const CurlCategory category;
    return category;
}

std::system_error curlError(int curlCode, const std::string& context) {
    return std::system_error(curlCode, curlCategory(), context);
}

unsigned long takeOpensslError() {
    // This takes the oldest entry; the later ones are dropped so that the next failure on this
    // thread does not report them.
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    return first;
}

}  // namespace tl::installer
