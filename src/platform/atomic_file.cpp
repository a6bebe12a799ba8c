#include "platform/atomic_file.h"

#include <system_error>

namespace tl::installer {

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary,
                       std::string failureContext)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      file_(temporary_, std::move(failureContext)) {}

AtomicFile::~AtomicFile() {
    if (committed_)
        return;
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
    committed_ = true;
}

}  // namespace tl::installer
