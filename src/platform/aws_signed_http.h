#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tl::installer {

// Who signs a request, and for which region and service ("s3"). The secret never leaves
// this structure: no message, log or URL carries it.
struct AwsSigningKey {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // empty unless temporary credentials
    std::string region;
    std::string service = "s3";
};

// A part of a file sent as a request body.
struct FileRange {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct AwsRequest {
    std::string method;  // "GET", "PUT", "POST", "DELETE"
    // The whole URL; the query's names sorted and its values already percent-encoded, the
    // way the signature's canonical form has them.
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when `file` is empty
    std::optional<FileRange> file;
};

struct AwsResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends one request signed with AWS Signature Version 4 (libcurl's own signer) and returns
// whatever the server answered, error statuses included. Throws only when no answer came
// (connection, TLS, timeout, an unreadable body file), with a message naming the method
// and the URL.
AwsResponse sendAwsRequest(const AwsRequest& request, const AwsSigningKey& key);

}  // namespace tl::installer
