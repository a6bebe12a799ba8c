#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "release/server_manifest.h"

namespace tl::installer {

// The digest of a file already on disk, taken on a thread of its own from construction on,
// while the caller goes on with other work (an install root's launcher is hashed while the
// documents arrive). It judges the file as an existence test and fileMatches would at the
// time of `matches`, as long as nothing changes the file in between: a missing file or one
// of another size never matches, whatever became of its digest.
class FileDigestInAdvance {
  public:
    explicit FileDigestInAdvance(std::filesystem::path file);
    ~FileDigestInAdvance();  // waits for the digest
    FileDigestInAdvance(const FileDigestInAdvance&) = delete;
    FileDigestInAdvance& operator=(const FileDigestInAdvance&) = delete;

    bool matches(const ManifestFile& entry);

  private:
    struct Digest {
        bool exists = false;
        std::optional<std::uint64_t> size;  // unset when missing or not readable
        std::string sha256;
        std::exception_ptr failure;  // of the step that failed, which ended the others
    };
    static Digest take(const std::filesystem::path& file);

    std::filesystem::path file_;
    std::future<Digest> pending_;
    std::optional<Digest> digest_;
};

}  // namespace tl::installer
