/*
 * Checks the target of an upload once, when it is parsed, and builds request URLs from the parts.
 * parseS3Url leaves the endpoint without a trailing slash and the prefix either empty or ending in
 * one; name, bucketUrl and objectUrl rely on that when they simply join the strings.
 */
#include "object_storage/s3_destination.h"

#include <cctype>
#include <stdexcept>

namespace tl::installer::publish {

// Works byte by byte, so a UTF-8 character gives one escape per byte: é becomes %C3%A9. The hex
// digits are upper case, as AWS Signature Version 4 requires. keepSlash is for object paths; in a
// query value a slash has to be escaped.
std::string uriEncode(const std::string& text, bool keepSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keepSlash && c == '/')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

S3Destination parseS3Url(const std::string& url, std::string endpoint) {
    constexpr std::string_view scheme = "s3://";
    if (url.rfind(scheme, 0) != 0)
        throw std::invalid_argument("--to must be s3://BUCKET/PREFIX, not '" + url + "'");
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    S3Destination destination;
    // Without a slash the position is npos and the whole rest is the bucket name.
    destination.bucket = rest.substr(0, slash);
    if (destination.bucket.size() < 3 || destination.bucket.size() > 63)
        throw std::invalid_argument("--to: a bucket name has 3 to 63 characters");
    for (const char c : destination.bucket) {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            throw std::invalid_argument(
                "--to: a bucket name has lower-case letters, digits, '-' and '.' only");
    }
    if (slash != std::string::npos) {
        std::string prefix = rest.substr(slash + 1);
        // Trailing slashes go first, so that my-bucket/games/tl// ends with the prefix games/tl/,
        // while an empty name at the start or in the middle is refused.
        while (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        if (prefix.find("//") != std::string::npos || (!prefix.empty() && prefix.front() == '/'))
            throw std::invalid_argument("--to: the prefix has an empty folder name");
        for (const char c : prefix) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '\\')
                throw std::invalid_argument("--to: the prefix has a control character or '\\'");
        }
        if (!prefix.empty())
            destination.prefix = prefix + "/";
    }
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    if (endpoint.rfind("https://", 0) != 0 && endpoint.rfind("http://", 0) != 0)
        throw std::invalid_argument("the endpoint must be an http:// or https:// URL, not '" +
                                    endpoint + "'");
    destination.endpoint = std::move(endpoint);
    return destination;
}

std::string S3Destination::name() const {
    return "s3://" + bucket + "/" + prefix;
}

std::string S3Destination::bucketUrl() const {
    return endpoint + "/" + bucket;
}

// Puts the bucket in the path, not in the host name. With the prefix games/ the key blobs/a b ends
// in games/blobs/a%20b.
std::string S3Destination::objectUrl(const std::string& key) const {
    return bucketUrl() + "/" + uriEncode(prefix + key, true);
}

}  // namespace tl::installer::publish
