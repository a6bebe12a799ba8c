// The store a test publishes, written by the test program itself: tellur-publish is a tool
// of the build machine and does not run on Windows. It writes what the launcher reads of a
// store: every file raw under blobs/, the channel's server.json and channels.json, both
// signed with the test key; no compressed blobs, patches or release counter.
#include "support/release_store.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/digest.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

// Replaces `path` whole, so that a launcher checking at that moment reads the old document
// or the new one. The test's server may hold the old one open for a moment, which Windows
// does not let a rename replace; that ends within a request.
void replaceFile(const fs::path& path, const std::string& bytes) {
    fs::path temporary = path;
    temporary += ".new";
    writeFile(temporary, bytes);
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        fs::rename(temporary, path, error);
        if (!error)
            return;
        if (attempt == 500)
            throw fs::filesystem_error("Replace store file", temporary, path, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

nlohmann::json storedFile(const fs::path& store, const fs::path& file, const std::string& path) {
    const std::string bytes = readFile(file);
    const std::string digest = sha256Of(bytes);
    const fs::path blob = store / "blobs" / digest;
    if (!fs::exists(blob))
        replaceFile(blob, bytes);
    return {{"path", path}, {"size", bytes.size()}, {"sha256", digest}};
}

std::string relativeReleasePath(const fs::path& file, const fs::path& build) {
    const auto path = fs::relative(file, build).generic_u8string();
    return std::string(path.begin(), path.end());
}

nlohmann::json channelsOf(const fs::path& store) {
    const fs::path index = store / "channels.json";
    if (!fs::exists(index))
        return nlohmann::json::object();
    const std::string document = readFile(index);
    // The envelope is the signature line, then the body.
    return nlohmann::json::parse(document.substr(document.find('\n') + 1));
}

}  // namespace

void makeBuild(const fs::path& folder, const std::map<std::string, std::string>& files,
               const fs::path& launcherBinary) {
    fs::create_directories(folder);
    if (!launcherBinary.empty()) {
        fs::copy_file(launcherBinary, folder / "TellurServer.exe",
                      fs::copy_options::overwrite_existing);
    }
    for (const auto& [path, content] : files)
        writeFile(folder / fs::u8path(path), content);
}

void publish(const fs::path& store, const fs::path& build, const std::string& version,
             const std::string& channel, const std::vector<std::string>&) {
    fs::create_directories(store / "blobs");
    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : fs::recursive_directory_iterator(build)) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = relativeReleasePath(entry.path(), build);
        if (path != "TellurServer.exe")
            files.push_back(storedFile(store, entry.path(), path));
    }
    const nlohmann::json manifest = {
        {"product", "server"},
        {"version", version},
        {"launcher", storedFile(store, build / "TellurServer.exe", "TellurServer.exe")},
        {"files", files}};
    fs::create_directories(store / channel);
    replaceFile(store / channel / "server.json", signWithTestKey(manifest.dump()));
    auto channels = channelsOf(store);
    channels[channel] = version;
    replaceFile(store / "channels.json", signWithTestKey(channels.dump()));
}

}  // namespace tl::installer::testing
