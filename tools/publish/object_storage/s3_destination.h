#pragma once

#include <string>

namespace tl::installer::publish {

// Where a store goes: a bucket and a key prefix on an S3-compatible endpoint, addressed
// path-style (endpoint/bucket/key), which every such store understands.
struct S3Destination {
    std::string endpoint;  // "https://s3.eu-central-1.amazonaws.com", no trailing slash
    std::string bucket;
    std::string prefix;  // "" or "releases/" (always ends with a slash when not empty)

    // "s3://bucket/prefix/" as people write it.
    std::string name() const;
    // The URL of the bucket, or of the object `key` below the prefix.
    std::string bucketUrl() const;
    std::string objectUrl(const std::string& key) const;
};

// Parses "s3://BUCKET" or "s3://BUCKET/PREFIX"; throws std::invalid_argument with the
// reason otherwise.
S3Destination parseS3Url(const std::string& url, std::string endpoint);

// Percent-encodes everything but the unreserved characters (and '/' when `keepSlash`), the
// way the signature's canonical form writes paths and query values.
std::string uriEncode(const std::string& text, bool keepSlash);

}  // namespace tl::installer::publish
