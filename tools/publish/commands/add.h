#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tl::installer::publish {

// Level 3 with long-distance matching makes a patch of a large file about as small as level
// 19 does, in a hundredth of the time (bench/README.md).
inline constexpr int kDefaultPatchLevel = 3;
// Compression contexts of the patches made at once; leaves most of a 16 GiB machine free.
inline constexpr std::uint64_t kDefaultPatchMemory = std::uint64_t{6} << 30;

struct AddRequest {
    std::filesystem::path store;
    std::filesystem::path build;
    std::string version;
    std::string notes;
    int level = 19;  // of the .zst blobs
    int patchLevel = kDefaultPatchLevel;
    // Changed files are patched from the builds on the two channels and from this many of
    // the builds added last.
    unsigned patchFromVersions = 0;
    std::uint64_t patchMemory = kDefaultPatchMemory;  // at most this much for patching at once
};

// Turns a build folder into a published build of the store: its blobs and its signed
// manifest builds/<version>/server.json. A refused build writes nothing. Adding the same
// build again changes nothing; a different build under an added version is refused.
void addBuild(const AddRequest& request, const std::string& privateKeyPem);

}  // namespace tl::installer::publish
