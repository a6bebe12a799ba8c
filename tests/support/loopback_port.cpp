/*
 * Finds a free loopback port by listening and closing again, which reserves nothing, and probes a
 * port by connecting to it once.
 */
#include "support/loopback_socket.h"
#include "support/server_process.h"

namespace tl::installer::testing {

std::uint16_t freeLoopbackPort() {
    std::uint16_t port = 0;
    closeSocket(listenOnLoopback(port));
    return port;
}

bool acceptsConnections(std::uint16_t port) {
    try {
        closeSocket(connectToLoopback(port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tl::installer::testing
