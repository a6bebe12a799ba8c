#include "state/atomic_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "launcher/text.h"
#include "platform/files.h"

namespace tl::installer {

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Cannot read " + toNarrow(path.native()));
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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
