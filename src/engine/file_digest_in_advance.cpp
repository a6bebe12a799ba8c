#include "engine/file_digest_in_advance.h"

#include <system_error>
#include <utility>

#include "engine/file_digest.h"
#include "platform/file_system.h"

namespace tl::installer {
namespace {

// A larger file is hashed only once its size is known to match: a stray large file of the
// name would otherwise be read whole for nothing.
constexpr std::uint64_t kMostHashedInAdvance = 256u << 20;

}  // namespace

FileDigestInAdvance::FileDigestInAdvance(std::filesystem::path file) : file_(std::move(file)) {
    try {
        pending_ = std::async(std::launch::async, [this] { return take(file_); });
    } catch (const std::system_error&) {
        // No thread to be had: the digest is taken when it is asked for.
    }
}

FileDigestInAdvance::~FileDigestInAdvance() {
    if (pending_.valid())
        pending_.wait();
}

FileDigestInAdvance::Digest FileDigestInAdvance::take(const std::filesystem::path& file) {
    Digest digest;
    try {
        digest.exists = fileExists(file);
        if (digest.exists) {
            digest.size = fileSize(file);
            if (*digest.size <= kMostHashedInAdvance)
                digest.sha256 = fileSha256(file);
        }
    } catch (...) {
        digest.failure = std::current_exception();
    }
    return digest;
}

bool FileDigestInAdvance::matches(const ManifestFile& entry) {
    if (!digest_)
        digest_ = pending_.valid() ? pending_.get() : take(file_);
    // Judged in the order of the checks made on the spot: existence, size, digest.
    const Digest& digest = *digest_;
    if (!digest.exists || !digest.size) {
        if (digest.failure)
            std::rethrow_exception(digest.failure);
        return false;
    }
    if (*digest.size != entry.size)
        return false;
    if (digest.failure)
        std::rethrow_exception(digest.failure);
    if (*digest.size > kMostHashedInAdvance)
        return fileSha256(file_) == entry.sha256;
    return digest.sha256 == entry.sha256;
}

}  // namespace tl::installer
