#include "pack/pack.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/parallel.h"
#include "common/progress.h"
#include "engine/file_digest.h"
#include "pack/file_reader.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/zstd_compress.h"

namespace tl::installer::publish {
namespace {

constexpr std::uint64_t kMinimumSaving = 1024;
// Files from this size on are compressed one at a time by all threads together, in pieces
// of kSharedJobSize that overlap by 1/8 of the window; smaller ones are compressed side by
// side, one thread each.
constexpr std::uint64_t kSharedJobSize = 4 << 20;
constexpr std::uint64_t kSharedCompressionSize = 2 * kSharedJobSize;
constexpr int kSharedOverlapLog = 6;
// A file larger than this gets a line of its own in the progress report.
constexpr std::uint64_t kReportedFileSize = 64 << 20;

std::string digestHex(Sha256& sha) {
    const auto digest = sha.finish();
    return toHex(digest.data(), digest.size());
}

struct BlobJob {
    const BuildFile* file;
    std::string sha256;
};

class BlobWriter {
  public:
    BlobWriter(const Store& store, const ZstdSettings& compression)
        : store_(store), compressor_(compression) {}

    // Writes the blob and, when it pays off, its compressed form; returns the packed size.
    std::uint64_t write(const BlobJob& job) {
        const BuildFile& file = *job.file;
        TemporaryFile raw(Store::temporaryIn(store_.blobFolder()));
        TemporaryFile packed(Store::temporaryIn(store_.blobFolder()));
        FreshFile rawStream(raw.path(), "cannot write " + raw.path().string());
        std::optional<FreshFile> packedStream;
        // A form that cannot save the minimum is dropped as soon as it has grown too large.
        bool compressing = file.size > kMinimumSaving;
        std::uint64_t packedBytes = 0;
        if (compressing) {
            packedStream.emplace(packed.path(), "cannot write " + packed.path().string());
            compressor_.begin(file.size);
        }
        Sha256 sha;
        FileReader reader(file.source, file.size);
        for (;;) {
            const auto [data, size] = reader.next(buffer_);
            if (size == 0)
                break;
            sha.update(data, size);
            rawStream.write(std::string_view(reinterpret_cast<const char*>(data), size));
            if (!compressing)
                continue;
            output_.clear();
            compressor_.compress(data, size, reader.atEnd(), output_);
            packedBytes += output_.size();
            packedStream->write(
                std::string_view(reinterpret_cast<const char*>(output_.data()), output_.size()));
            if (!compressionPaysOff(file.size, packedBytes))
                compressing = false;
        }
        if (digestHex(sha) != job.sha256) {
            throw std::runtime_error(file.source.string() +
                                     " changed while it was being published");
        }
        rawStream.close();
        std::uint64_t packedSize = 0;
        if (compressing) {
            packedStream->close();
            // The compressed form goes first: a blob in the store means its .zst is settled.
            packed.commit(store_.compressedBlob(job.sha256));
            packedSize = packedBytes;
        }
        raw.commit(store_.blob(job.sha256));
        return packedSize;
    }

  private:
    const Store& store_;
    ZstdCompressor compressor_;
    std::vector<std::uint8_t> buffer_, output_;
};

// An intact blob is kept; one of the wrong size (cut short by a crash) is written again.
bool blobPresent(const Store& store, const std::string& sha256, std::uint64_t size) {
    std::error_code error;
    const auto existing = std::filesystem::file_size(store.blob(sha256), error);
    return !error && existing == size;
}

std::uint64_t presentPackedSize(const Store& store, const std::string& sha256) {
    std::error_code error;
    const auto size = std::filesystem::file_size(store.compressedBlob(sha256), error);
    return error ? 0 : size;
}

}  // namespace

bool compressionPaysOff(std::uint64_t size, std::uint64_t packedSize) {
    if (packedSize >= size)
        return false;
    const std::uint64_t saving = size - packedSize;
    return saving >= kMinimumSaving && saving * 20 >= size;
}

std::vector<std::string> hashFiles(const std::vector<BuildFile>& files,
                                   const PackSettings& settings) {
    std::uint64_t total = 0;
    for (const auto& file : files)
        total += file.size;
    Progress progress("hashed", files.size(), total);
    std::vector<std::string> digests(files.size());
    forEachInParallel(files.size(), settings.threads, [&](std::size_t index, unsigned) {
        digests[index] = fileSha256(files[index].source);
        progress.fileDone(files[index].size);
    });
    progress.finish();
    return digests;
}

std::vector<StoredBlob> storeBlobs(const std::vector<BuildFile>& files,
                                   const std::vector<std::string>& digests, const Store& store,
                                   const PackSettings& settings, PackTotals& totals) {
    // Each distinct content once; what the store holds already is kept.
    std::map<std::string, const BuildFile*> distinct;
    for (std::size_t i = 0; i < files.size(); ++i)
        distinct.emplace(digests[i], &files[i]);
    std::map<std::string, std::uint64_t> packedSizes;
    std::vector<BlobJob> shared, alone;
    std::uint64_t newBytes = 0;
    for (const auto& [sha256, file] : distinct) {
        if (blobPresent(store, sha256, file->size)) {
            packedSizes[sha256] = presentPackedSize(store, sha256);
            ++totals.keptBlobs;
            continue;
        }
        (file->size >= kSharedCompressionSize ? shared : alone).push_back({file, sha256});
        newBytes += file->size;
    }
    // Largest first, so that no big file is left running alone at the end.
    auto largestFirst = [](const BlobJob& a, const BlobJob& b) {
        return a.file->size > b.file->size;
    };
    std::sort(shared.begin(), shared.end(), largestFirst);
    std::sort(alone.begin(), alone.end(), largestFirst);

    std::filesystem::create_directories(store.blobFolder());
    Progress progress("stored", shared.size() + alone.size(), newBytes);
    std::mutex resultMutex;
    auto record = [&](const BlobJob& job, std::uint64_t packedSize) {
        std::lock_guard lock(resultMutex);
        packedSizes[job.sha256] = packedSize;
        ++totals.newBlobs;
        totals.newBytes += job.file->size;
        if (packedSize != 0) {
            ++totals.compressedBlobs;
            totals.packedBytes += packedSize;
        }
    };
    auto line = [](const BlobJob& job, std::uint64_t packedSize) {
        if (job.file->size < kReportedFileSize)
            return std::string();
        return job.file->path + " (" + readableSize(job.file->size) +
               (packedSize ? ", compressed to " + readableSize(packedSize) : ", stored as it is") +
               ")";
    };

    // The large files in one thread whose compressor has all threads; the small ones beside.
    std::exception_ptr sharedFailure;
    std::thread sharedThread([&] {
        try {
            if (shared.empty())
                return;
            BlobWriter writer(store, ZstdSettings{settings.level, settings.threads, kSharedJobSize,
                                                  kSharedOverlapLog});
            for (const auto& job : shared) {
                const auto packedSize = writer.write(job);
                record(job, packedSize);
                progress.fileDone(job.file->size, line(job, packedSize));
            }
        } catch (...) {
            sharedFailure = std::current_exception();
        }
    });
    std::vector<std::unique_ptr<BlobWriter>> writers(settings.threads);
    try {
        forEachInParallel(alone.size(), settings.threads, [&](std::size_t index, unsigned worker) {
            if (!writers[worker])
                writers[worker] =
                    std::make_unique<BlobWriter>(store, ZstdSettings{settings.level, 0});
            const auto packedSize = writers[worker]->write(alone[index]);
            record(alone[index], packedSize);
            progress.fileDone(alone[index].file->size, line(alone[index], packedSize));
        });
    } catch (...) {
        sharedThread.join();
        throw;
    }
    sharedThread.join();
    if (sharedFailure)
        std::rethrow_exception(sharedFailure);
    progress.finish();

    std::vector<StoredBlob> stored;
    stored.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        stored.push_back({digests[i], files[i].size, packedSizes.at(digests[i])});
    }
    return stored;
}

}  // namespace tl::installer::publish
