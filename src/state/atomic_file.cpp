#include "state/atomic_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "vocabulary/text.h"

namespace tl::installer {

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("Cannot read " + toNarrow(path.native()));
    // One buffer of the file's size: a signed manifest of a large build is a few MiB.
    const std::streamoff size = file.tellg();
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (file) bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    try {
        FreshFile file(temporary, "Write");
        file.write(bytes);
        file.close();
    } catch (const std::system_error&) {
        throw std::runtime_error("Cannot write " + toNarrow(path.native()));
    }
    moveFileWriteThrough(temporary, path);
}

}  // namespace tl::installer
