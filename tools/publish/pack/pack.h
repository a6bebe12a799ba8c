#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/build_folder.h"
#include "store/store.h"

namespace tl::installer::publish {

struct PackSettings {
    int level = 19;        // Zstandard level
    unsigned threads = 1;  // threads that hash and compress
};

// The SHA-256 of every file, in the order given, read in parallel.
std::vector<std::string> hashFiles(const std::vector<BuildFile>& files,
                                   const PackSettings& settings);

// A file's content as the store holds it.
struct StoredBlob {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t packedSize = 0;  // 0: no .zst form
};

struct PackTotals {
    std::uint64_t newBlobs = 0, newBytes = 0;            // written now
    std::uint64_t compressedBlobs = 0, packedBytes = 0;  // .zst forms written now
    std::uint64_t keptBlobs = 0;                         // already in the store
};

// Stores the content of `files` (with their digests from hashFiles) as blobs, each distinct
// content once: blobs/<sha256>, and blobs/<sha256>.zst when it saves enough. A blob already
// in the store is kept as it is. Returns the stored form of every file, in order.
std::vector<StoredBlob> storeBlobs(const std::vector<BuildFile>& files,
                                   const std::vector<std::string>& digests, const Store& store,
                                   const PackSettings& settings, PackTotals& totals);

// Whether a compressed form of `packedSize` bytes is worth publishing for `size` bytes: it
// must save at least 5% and at least 1 KiB, or the download is not worth a second blob.
bool compressionPaysOff(std::uint64_t size, std::uint64_t packedSize);

}  // namespace tl::installer::publish
