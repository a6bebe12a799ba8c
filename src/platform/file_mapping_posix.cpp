#include "platform/file_mapping.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_descriptor_posix.h"

namespace tl::installer {
namespace {

std::size_t mappableSize(std::uint64_t size) {
    if (size > std::numeric_limits<std::size_t>::max())
        throw errnoError(EFBIG, "Map file");
    return static_cast<std::size_t>(size);
}

// An empty file has no pages to map; it is represented by no address at all.
void* mapWhole(int fd, std::size_t size, int protection) {
    if (size == 0)
        return nullptr;
    void* address = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        throwErrno("Map file");
    return address;
}

}  // namespace

FileMapping FileMapping::openReadOnly(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("Open file for mapping");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throwErrno("Open file for mapping");
    const std::size_t size = mappableSize(static_cast<std::uint64_t>(status.st_size));
    return FileMapping(mapWhole(fd.get(), size, PROT_READ), size, -1);
}

FileMapping FileMapping::createWritable(const std::filesystem::path& file, std::uint64_t size) {
    const std::size_t length = mappableSize(size);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throwErrno("Create mapped file");
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throwErrno("Create mapped file");
    if (length != 0) {
        // A write through the mapping into a hole on a full disk would kill the process.
        const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(length));
        if (error != 0)
            throw errnoError(error, "Reserve mapped file");
    }
    void* address = mapWhole(fd.get(), length, PROT_READ | PROT_WRITE);
    return FileMapping(address, length, fd.release());
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(other.address_), size_(other.size_), file_(other.file_) {
    other.address_ = nullptr;
    other.size_ = 0;
    other.file_ = -1;
}

FileMapping::~FileMapping() {
    if (address_ != nullptr)
        ::munmap(address_, size_);
    if (file_ >= 0)
        ::close(static_cast<int>(file_));
}

void FileMapping::startWriteBack(std::size_t offset, std::size_t size) noexcept {
    // Only starts the writing; a failure shows again where it matters, at that sync.
    if (file_ >= 0 && size != 0) {
        ::sync_file_range(static_cast<int>(file_), static_cast<off_t>(offset),
                          static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
}

void FileMapping::finishWriting() {}

void FileMapping::releaseResident() noexcept {
    // On a shared file mapping this only unmaps the pages: dirty ones stay dirty in the file
    // cache and are written back as usual.
    if (address_ != nullptr)
        ::madvise(address_, size_, MADV_DONTNEED);
}

}  // namespace tl::installer
