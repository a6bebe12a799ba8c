#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tl::installer::testing {

// The few blocking TCP calls the scripted server needs, on either platform's sockets.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A socket listening on 127.0.0.1, on a port the system picks.
class LoopbackListener {
public:
    LoopbackListener();  // throws std::system_error
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection, with Nagle's delay off; kNoSocket on a failure and after wake().
    SocketHandle accept();
    // Ends a blocked accept() and every later one; for the owner's shutdown.
    void wake();

private:
    std::atomic<SocketHandle> handle_{kNoSocket};
    std::uint16_t port_ = 0;
};

// Bytes received, 0 when the peer closed, negative on a failure.
long receiveSome(SocketHandle socket, char* buffer, std::size_t size);
bool sendAll(SocketHandle socket, std::string_view bytes);
// Ends both directions: a receive blocked in another thread returns.
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

}  // namespace tl::installer::testing
