#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "store/store.h"

namespace tl::installer::publish {

// An earlier content of a path that a new file may be patched from.
struct PatchBase {
    std::string sha256;
    std::uint64_t size = 0;
};

// The earlier contents of each path, in order of preference and each once: the builds on
// the live and dev channels, then the last `fromVersions` added builds, newest first (never
// `version` itself). Only bases whose raw blob is in the store count; the launcher entry
// takes none, since a launcher is never made from a local file.
std::map<std::string, std::vector<PatchBase>> patchBases(const Store& store,
                                                         const std::vector<std::string>& publicKeys,
                                                         const std::string& version,
                                                         unsigned fromVersions);

// One changed file to patch from its bases.
struct PatchJob {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t transferSize = 0;  // what the file costs without a patch: its .zst or raw blob
    std::vector<PatchBase> bases;
    std::string path;  // the first path that holds it, for the report
};

struct PatchTotals {
    std::uint64_t made = 0, madeBytes = 0;  // patch blobs written now
    std::uint64_t kept = 0;                 // already in the store
    std::uint64_t dropped = 0;              // not enough smaller than the file's blob
    std::uint64_t overBudget = 0;           // would need more memory than the budget
    std::uint64_t peakMemory = 0, memoryBudget = 0;
};

// The patches worth publishing, by the file's digest and then the base's digest: their
// packed sizes. Each is blobs/<sha256>.from-<base>.zst, made from the two raw blobs at the
// level of the .zst blobs, kept only when it is at least 5% and 1 KiB smaller than the
// file's transfer size. Patches are made side by side on the settings' threads, as many at
// once as `memoryBudget` bytes of compression contexts allow; one that alone would need more
// is not made, with a line saying so.
std::map<std::string, std::map<std::string, std::uint64_t>> storePatches(
    const std::vector<PatchJob>& jobs, const Store& store, const PackSettings& settings,
    std::uint64_t memoryBudget, PatchTotals& totals);

}  // namespace tl::installer::publish
