/*
 * Replaces files by way of a temporary one and reads whole files. An AtomicFile writes through its
 * FreshFile member, and only commit() moves the result onto the target; the destructor clears up
 * what was not committed. writeFileAtomically runs that sequence for a complete byte string.
 * readWholeFile is tryReadWholeFile with the empty result turned into an exception.
 */
#include "platform/atomic_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/native_text.h"

namespace tl::installer {
namespace {

// A path as the launcher's messages show it, in UTF-8.
std::string utf8Path(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    auto narrow = nativeToUtf8(path.native());
    if (!narrow)
        throw std::runtime_error("Invalid Windows text.");
    return std::move(*narrow);
}

}  // namespace

// The parameter `temporary` is already moved from when file_ is built, so file_ reads the member;
// temporary_ has to stay declared before it.
AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary,
                       std::string failureContext)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      file_(temporary_, std::move(failureContext)) {}

AtomicFile::~AtomicFile() {
    if (committed_)
        return;
    // This may run while another exception unwinds, where a second one would end the process. A
    // failed close is therefore swallowed, and the removal reports into an error code.
    try {
        file_.close();  // an open file cannot be removed everywhere
    } catch (const std::system_error&) {
    }
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void AtomicFile::commit() {
    file_.close();
    moveFileWriteThrough(temporary_, target_);
    // Set last: if the close or the move throws, the destructor still removes the temporary file.
    committed_ = true;
}

std::string readWholeFile(const std::filesystem::path& path) {
    auto content = tryReadWholeFile(path);
    if (!content)
        throw std::runtime_error("Cannot read " + utf8Path(path));
    return std::move(*content);
}

std::optional<std::string> tryReadWholeFile(const std::filesystem::path& path) {
    // Opened at the end, so that the position read below is the file's size.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return std::nullopt;
    // One buffer of the file's size: a signed manifest of a large build is a few MiB.
    const std::streamoff size = file.tellg();
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Drops the unread tail if the file became shorter after its size was taken.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    // A short read leaves the stream failed and skips this. After a full one it picks up bytes
    // beyond the size taken, as when a file has grown.
    if (file)
        bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::nullopt;
    return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const std::string failure = "Cannot write " + utf8Path(path);
    std::optional<AtomicFile> file;
    try {
        file.emplace(path, temporary, failure);
        file->write(bytes);
        file->close();
    } catch (const std::system_error&) {
        throw std::runtime_error(failure);
    }
    // Outside the try block, so a failed move keeps its own system error instead of becoming
    // "Cannot write".
    file->commit();
}

}  // namespace tl::installer
