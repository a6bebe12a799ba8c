#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tl::installer::publish {

struct AddRequest {
    std::filesystem::path store;
    std::filesystem::path build;
    std::string version;
    std::string notes;
    int level = 19;
    // Changed files are patched from the builds on the two channels and from this many of
    // the builds added last.
    unsigned patchFromVersions = 0;
    std::uint64_t patchMemory = std::uint64_t{4} << 30;  // at most this much for patching at once
};

// Turns a build folder into a published build of the store: its blobs and its signed
// manifest builds/<version>/server.json. A refused build writes nothing. Adding the same
// build again changes nothing; a different build under an added version is refused.
void addBuild(const AddRequest& request, const std::string& privateKeyPem);

}  // namespace tl::installer::publish
