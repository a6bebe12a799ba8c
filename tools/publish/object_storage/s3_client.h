#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "object_storage/s3_destination.h"
#include "platform/aws_signed_http.h"

namespace tl::installer::publish {

// The storage answered, and refused: "upload of blobs/ab12... refused: HTTP 403
// SignatureDoesNotMatch (The request signature ...)".
class StorageRefused : public std::runtime_error {
  public:
    StorageRefused(const std::string& message, long status)
        : std::runtime_error(message), status_(status) {}
    long status() const { return status_; }

  private:
    long status_;
};

// An object as a bucket listing shows it.
struct StoredObject {
    std::uint64_t size = 0;
    std::string etag;  // without quotes, lower case
};

// What an uploaded object is served with.
struct ObjectHeaders {
    std::string contentType;
    std::string cacheControl;
};

// The few S3 operations a sync needs, each checked: a refusal throws StorageRefused naming
// the object (its key below the prefix), the HTTP status and S3's error code. Safe to use
// from several threads at once.
class S3Client {
  public:
    S3Client(S3Destination destination, AwsSigningKey key)
        : destination_(std::move(destination)), key_(std::move(key)) {}

    const S3Destination& destination() const { return destination_; }

    // Every object below the prefix, by its key below the prefix (ListObjectsV2, all pages).
    std::map<std::string, StoredObject> list() const;

    void put(const std::string& key, const std::string& bytes, const ObjectHeaders& headers) const;
    void putFile(const std::string& key, const std::filesystem::path& file, std::uint64_t size,
                 const ObjectHeaders& headers) const;
    // A multipart upload of `file` in parts of `partSize` bytes (the last may be smaller);
    // `partDone` is told after each part. An upload that fails is aborted.
    void putFileInParts(const std::string& key, const std::filesystem::path& file,
                        std::uint64_t size, std::uint64_t partSize, const ObjectHeaders& headers,
                        const std::function<void(std::uint64_t partBytes)>& partDone) const;
    // Deleting an object that is already gone is no failure.
    void remove(const std::string& key) const;

    // Creates the bucket (readable by anyone with `publicRead`); an existing bucket of the
    // same owner is no failure.
    enum class Access { Private, PublicRead };
    void createBucket(Access access) const;

  private:
    AwsResponse send(AwsRequest request, const std::string& operation,
                     const std::string& key) const;

    S3Destination destination_;
    AwsSigningKey key_;
};

}  // namespace tl::installer::publish
