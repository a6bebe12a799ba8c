#pragma once

// The few socket calls the scripted HTTP server makes, one file per platform's sockets.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tl::installer::testing {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Listening on 127.0.0.1 at a port the system picks, stored in `port`. Throws on failure.
SocketHandle listenOnLoopback(std::uint16_t& port);
// The next connection, without Nagle's delay; kNoSocket on failure.
SocketHandle acceptConnection(SocketHandle listener);
// A client connection to 127.0.0.1 at `port`. Throws on failure.
SocketHandle connectToLoopback(std::uint16_t port);
// Two connected sockets: a byte sent into `second` makes `first` readable. Throws on failure.
std::pair<SocketHandle, SocketHandle> socketPair();

bool sendAll(SocketHandle socket, std::string_view bytes);
// Bytes received into `buffer`: 0 when the peer has closed, below 0 on failure.
long receiveSome(SocketHandle socket, char* buffer, std::size_t size);
// Blocks until one of the two is readable (or closed): 0 for `first`, 1 for `second`, -1 on
// failure.
int waitReadable(SocketHandle first, SocketHandle second);
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

}  // namespace tl::installer::testing
