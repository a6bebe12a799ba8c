#include "state/atomic_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "vocabulary/text.h"

namespace tl::installer {

std::string readWholeFile(const std::filesystem::path& path) {
    auto content = tryReadWholeFile(path);
    if (!content) throw std::runtime_error("Cannot read " + toNarrow(path.native()));
    return std::move(*content);
}

std::optional<std::string> tryReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>{});
    if (file.bad()) return std::nullopt;
    return content;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    AtomicFile file(path, temporary, "Cannot write " + toNarrow(path.native()));
    file.write(bytes);
    file.commit();
}

}  // namespace tl::installer
