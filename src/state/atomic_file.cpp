#include "state/atomic_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/files.h"
#include "vocabulary/text.h"

namespace tl::installer {

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Cannot read " + toNarrow(path.native()));
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    if (!file) throw std::runtime_error("Cannot write " + toNarrow(path.native()));
    file.close();
    moveFileWriteThrough(temporary, path);
}

}  // namespace tl::installer
