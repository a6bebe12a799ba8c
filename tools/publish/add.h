#pragma once

#include <filesystem>
#include <string>

namespace tl::installer::publish {

struct AddRequest {
    std::filesystem::path store;
    std::filesystem::path build;
    std::string version;
    std::string notes;
    int level = 19;
};

// Turns a build folder into a published build of the store: its blobs and its signed
// manifest builds/<version>/server.json. A refused build writes nothing. Adding the same
// build again changes nothing; a different build under an added version is refused.
void addBuild(const AddRequest& request, const std::string& privateKeyPem);

}  // namespace tl::installer::publish
