#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tl::installer::publish {

struct BuildFile {
    std::string path;  // release path, "/"-separated, relative to the build folder
    std::filesystem::path source;
    std::uint64_t size = 0;
};

struct BuildFolder {
    BuildFile launcher;            // TellurServer.exe
    std::vector<BuildFile> files;  // every other file, sorted by path
};

// Lists a build folder and checks it with the launcher's own rules (release paths, refused
// release files, paths equal but for letter case). A refused build throws an error that
// names the offending path.
BuildFolder readBuildFolder(const std::filesystem::path& folder);

// Throws unless `version` passes the launcher's rules for a version: one release path
// component.
void checkVersion(const std::string& version);

}  // namespace tl::installer::publish
