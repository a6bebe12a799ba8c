/*
 * Opens a file and a pipe without close-on-exec, so that a child started meanwhile inherits them
 * unless its starter prevents it. The object holds all three descriptors until it is destroyed.
 */
#include "support/leakable_handles.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace tl::installer::testing {

LeakableHandles::LeakableHandles(const std::filesystem::path& folder) {
    // No O_CLOEXEC, on purpose.
    file_ = ::open((folder / "held-file.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ends[2] = {-1, -1};
    if (file_ < 0 || ::pipe(ends) != 0)
        throw std::runtime_error("open the leakable handles");
    pipeRead_ = ends[0];
    pipeWrite_ = ends[1];
}

LeakableHandles::~LeakableHandles() {
    for (const auto fd : {file_, pipeRead_, pipeWrite_})
        ::close(static_cast<int>(fd));
}

std::string LeakableHandles::childArguments() const {
    return "--list-handles";
}

// The standard descriptors are always inherited; nothing else.
std::vector<std::string> LeakableHandles::heldByAChildThatHoldsNone() const {
    return {};
}

bool LeakableHandles::pipeReceivedAnything() {
    pollfd ready{static_cast<int>(pipeRead_), POLLIN, 0};
    // The zero timeout makes this return at once. Our own open write end rules out a hang-up, so 1
    // means that bytes are waiting; they are left unread.
    return ::poll(&ready, 1, 0) == 1;
}

}  // namespace tl::installer::testing
