#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tl::installer::publish {

// Reads a build file of a known size in blocks, so that no file is ever held whole in
// memory; fails when the file turns out shorter or longer than it was listed.
class FileReader {
  public:
    FileReader(const std::filesystem::path& file, std::uint64_t size);

    // The next block (empty at the end); valid until the next call.
    std::pair<const std::uint8_t*, std::size_t> next(std::vector<std::uint8_t>& buffer);
    bool atEnd() const { return read_ == size_; }

  private:
    std::filesystem::path file_;
    std::ifstream stream_;
    std::uint64_t size_;
    std::uint64_t read_ = 0;
};

inline constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace tl::installer::publish
