/*
 * Polls a started server about every 10 ms, checking for its end before asking `ready`, so that
 * another program answering on the same port is not mistaken for one that has died.
 */
#include <thread>

#include "support/server_process.h"

namespace tl::installer::testing {

ServerProcess::Wait ServerProcess::waitUntil(const std::function<bool()>& ready,
                                             std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        if (reapIfEnded())
            return Wait::ended;
        if (ready())
            return Wait::ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ < 0 ? Wait::ended : Wait::timedOut;
}

}  // namespace tl::installer::testing
