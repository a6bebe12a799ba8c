/*
 * Reads a file block by block and holds it to the size it was listed with. A short read fails at
 * once, but growth shows only in the call after the last byte, so callers have to read on until
 * they get an empty block.
 */
#include "pack/file_reader.h"

#include <stdexcept>

namespace tl::installer::publish {

FileReader::FileReader(const std::filesystem::path& file, std::uint64_t size)
    : file_(file), size_(size) {
    // Comes before open, as some standard libraries ignore the call on an open file.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);  // the blocks are large already
    stream_.open(file, std::ios::binary);
    if (!stream_)
        throw std::runtime_error("cannot open " + file.string());
}

std::pair<const std::uint8_t*, std::size_t> FileReader::next(std::vector<std::uint8_t>& buffer) {
    buffer.resize(kReadBlock);
    if (read_ == size_) {
        // One byte more would mean the file grew since it was listed.
        if (stream_.read(reinterpret_cast<char*>(buffer.data()), 1).gcount() != 0) {
            throw std::runtime_error(file_.string() + " changed while it was being published");
        }
        return {buffer.data(), 0};
    }
    // A file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB, then an empty one.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size_ - read_));
    stream_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(wanted));
    const auto got = static_cast<std::size_t>(stream_.gcount());
    if (got != wanted) {
        // bad() means the read itself failed; otherwise the file ended early.
        if (stream_.bad())
            throw std::runtime_error("cannot read " + file_.string());
        throw std::runtime_error(file_.string() + " changed while it was being published");
    }
    read_ += got;
    return {buffer.data(), got};
}

}  // namespace tl::installer::publish
