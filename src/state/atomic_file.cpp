/*
 * Reads files whole and replaces them whole. The throwing reader wraps the optional one, and the
 * writer fills a temporary file beside the target before committing it.
 */
#include "state/atomic_file.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "vocabulary/text.h"

namespace tl::installer {

std::string readWholeFile(const std::filesystem::path& path) {
    auto content = tryReadWholeFile(path);
    if (!content)
        throw std::runtime_error("Cannot read " + toNarrow(path.native()));
    return std::move(*content);
}

std::optional<std::string> tryReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return std::nullopt;
    // One buffer of the file's size: a signed manifest of a large build is a few MiB.
    const std::streamoff size = file.tellg();
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    file.seekg(0);
    // The file may change after it was measured. If 100 bytes were expected and 60 arrive, the
    // resize trims to 60 and the failed stream skips the append; if all arrive, the append picks
    // up whatever was added since.
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (file)
        bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A short read sets only the end and fail bits, so it does not count as an error here.
    if (file.bad())
        return std::nullopt;
    return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const std::string failure = "Cannot write " + toNarrow(path.native());
    std::optional<AtomicFile> file;
    try {
        file.emplace(path, temporary, failure);
        file->write(bytes);
        file->close();
    } catch (const std::system_error&) {
        throw std::runtime_error(failure);
    }
    // Stays outside the try block so that its own system error reaches the caller unchanged.
    file->commit();
}

}  // namespace tl::installer
