/*
 * Runs the publishing tool as a child process against a store and a build folder inside the test's
 * temporary folder. Tests derive from the fixture, fill the build folder, call its methods to add,
 * release or verify, and judge the returned exit code and error text. The free functions make
 * repeatable file contents and take a snapshot of a folder for comparison before and after a
 * command.
 */
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/release_store.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {

// A test folder with a store, a build folder and the test key beside them.
class PublishTest : public TempDirTest {
  protected:
    // Only names the path and creates nothing, so a test can tell from the folder's existence
    // whether the tool wrote.
    std::filesystem::path store() const { return dir() / "store"; }
    std::filesystem::path build() const { return dir() / "build"; }
    std::string key() const { return privateTestKey(dir()).string(); }

    ChildResult addVersion(const std::string& version,
                           const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments{"add",     "--key",          key(),
                                           "--store", store().string(), "--version",
                                           version,   "--from",         build().string()};
        // Extra arguments go last, after the value of --from, so options given there cannot split
        // an option from its value.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runPublishTool(arguments);
    }
    ChildResult release(const std::string& version, const std::string& channel) const {
        return runPublishTool({"release", "--key", key(), "--store", store().string(), "--channel",
                               channel, "--version", version});
    }
    ChildResult verify() const {
        return runPublishTool({"verify", "--store", store().string(), "--public-key",
                               std::string(kTestPublicKeyText)});
    }

    static constexpr const char* kTestPublicKeyText = TELLUR_TEST_PUBLIC_KEY;
};

// The same size and seed give the same bytes on every run, as the standard fixes this generator's
// sequence; each byte keeps the low eight bits of one draw.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

inline std::string textLines(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        text +=
            "{\"line\":" + std::to_string(i) + ",\"message\":\"the server started a new match\"}\n";
    }
    return text;
}

// Every regular file below `folder`, by "/"-separated relative path.
inline std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    // The directory iterator throws on a missing folder, so a missing one is reported as an empty
    // map.
    if (!std::filesystem::exists(folder))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(folder).generic_string()] =
                readFile(entry.path());
        }
    }
    return files;
}

}  // namespace tl::installer::testing
