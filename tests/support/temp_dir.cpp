/*
 * Gives tests a private folder and small helpers to write, read and snapshot files. TempDir owns
 * the folder and removes it on destruction, while the fixture marks it as kept after a failure.
 * The file helpers throw when a file cannot be opened or written, so a broken setup is not
 * mistaken for empty content.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tl::installer::testing {

TempDir::TempDir() {
    // create_directory makes the folder only when no folder of that name exists yet, so a
    // fresh name that it made is ours alone.
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread needs no lock, and the random_device seed makes each start at its
    // own point.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    // Only a folder name already taken uses up an attempt; other errors make create_directory
    // throw at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "tellur-test-";
        // The array's size counts the closing zero byte, so 37 - 1 leaves the 36 usable
        // characters.
        for (int i = 0; i < 10; ++i)
            name += letters[random() % (sizeof letters - 1)];
        if (std::filesystem::create_directory(base / name)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    if (keep_)
        return;
    // A destructor must not throw, so a file that cannot be removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDirTest::TearDown() {
    // TearDown runs before the fixture's members are destroyed, so keep() still comes in time to
    // stop the removal.
    if (HasFailure()) {
        temp_.keep();
        std::cerr << "kept the test folder " << temp_.path() << '\n';
    }
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, for which there is no folder to make.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // For a file b/c.txt the map gets "b" as "<folder>" and "b/c.txt" with its bytes. The
        // sorted map makes two snapshots comparable with ==.
        seen[entry.path().lexically_relative(folder).generic_string()] =
            entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
    }
    return seen;
}

}  // namespace tl::installer::testing
