/*
 * Implements the same loopback sockets on Winsock, converting between SOCKET and the signed
 * SocketHandle at each boundary. Winsock must be started before a socket is made, so both
 * functions that open a listener or a client connection start it first; the others work on sockets
 * that came from those. Setup failures throw with the Winsock error code, while sending, receiving
 * and waiting report theirs by return value. The socket pair is built from a short-lived listener
 * and the accept function.
 */
#include "support/loopback_socket.h"

#include <system_error>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tl::installer::testing {
namespace {

void startWinsockOnce() {
    // A function-local static is initialised once, even when several threads arrive together. The
    // result is kept, so after a failed start each later call throws the same error. WSAStartup
    // returns its error code directly, hence no WSAGetLastError.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        throw std::system_error(started, std::system_category(), "WSAStartup");
}

SOCKET native(SocketHandle socket) {
    // SOCKET is unsigned and as wide as a pointer, so a value survives the trip both ways, and
    // kNoSocket (-1) becomes INVALID_SOCKET.
    return static_cast<SOCKET>(socket);
}

}  // namespace

SocketHandle listenOnLoopback(std::uint16_t& port) {
    startWinsockOnce();
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET)
        throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
    // No SO_REUSEADDR: on Windows it would let another socket take the same port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before closesocket, which may set an error of its own.
        const int error = WSAGetLastError();
        ::closesocket(listener);
        throw std::system_error(error, std::system_category(), "bind 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return static_cast<SocketHandle>(listener);
}

SocketHandle acceptConnection(SocketHandle listener) {
    const SOCKET connection = ::accept(native(listener), nullptr, nullptr);
    if (connection == INVALID_SOCKET)
        return kNoSocket;
    const BOOL yes = TRUE;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
    // Under Wine a shutdown does not wake a send blocked on a client that stopped reading
    // but kept its connection; the send gives up by itself instead, so the server can stop.
    const DWORD sendTimeoutMs = 15000;
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs),
                 sizeof sendTimeoutMs);
    return static_cast<SocketHandle>(connection);
}

// Windows has no socketpair: two ends of one loopback connection do the same.
SocketHandle connectToLoopback(std::uint16_t port) {
    startWinsockOnce();
    const SOCKET connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET)
        throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(connection);
        throw std::system_error(error, std::system_category(), "connect 127.0.0.1");
    }
    return static_cast<SocketHandle>(connection);
}

std::pair<SocketHandle, SocketHandle> socketPair() {
    std::uint16_t port = 0;
    const SocketHandle listener = listenOnLoopback(port);
    const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The connect completes through the listener's backlog before accept is called, so one thread
    // can set up both ends in turn.
    if (second == INVALID_SOCKET ||
        ::connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        if (second != INVALID_SOCKET)
            ::closesocket(second);
        closeSocket(listener);
        throw std::system_error(error, std::system_category(), "connect 127.0.0.1");
    }
    // Going through acceptConnection gives `first` the no-delay option and the send timeout;
    // `second` keeps the defaults.
    const SocketHandle first = acceptConnection(listener);
    // An accepted connection does not depend on its listener, so the temporary port can be given
    // up at once, whether or not the accept worked.
    closeSocket(listener);
    if (first == kNoSocket) {
        ::closesocket(second);
        throw std::system_error(WSAGetLastError(), std::system_category(), "accept");
    }
    return {first, static_cast<SocketHandle>(second)};
}

bool sendAll(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent = ::send(native(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
        // A send that runs into the 15 s timeout set in acceptConnection returns -1 and ends here;
        // the parts sent before it have already gone out.
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
    return ::recv(native(socket), buffer, static_cast<int>(size), 0);
}

int waitReadable(SocketHandle first, SocketHandle second) {
    WSAPOLLFD fds[2] = {{native(first), POLLRDNORM, 0}, {native(second), POLLRDNORM, 0}};
    if (::WSAPoll(fds, 2, -1) < 0)
        return -1;
    // Hang-ups and errors appear in revents without being asked for, so a closed peer counts too.
    // With both ready the answer is 1, so `second` is noticed even while `first` stays busy.
    return fds[1].revents != 0 ? 1 : 0;
}

void shutdownSocket(SocketHandle socket) {
    ::shutdown(native(socket), SD_BOTH);
}

void closeSocket(SocketHandle socket) {
    ::closesocket(native(socket));
}

}  // namespace tl::installer::testing
