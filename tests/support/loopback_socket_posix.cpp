/*
 * Implements the loopback sockets on POSIX calls, with descriptors carried as SocketHandle.
 * Functions that set up a listener, a client connection or a pair throw a system_error with the
 * errno of the failed call, whereas accepting, sending, receiving and waiting report failure
 * through their return value. Descriptors are created close-on-exec, so a program started by the
 * tests does not keep a port or connection open. The caller owns the returned descriptors and ends
 * them with closeSocket.
 */
#include "support/loopback_socket.h"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tl::installer::testing {

SocketHandle listenOnLoopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::system_error(errno, std::system_category(), "socket");
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below overwrites the address with the actual
    // port, still in network byte order.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(listener);
        throw std::system_error(error, std::system_category(), "bind 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return listener;
}

SocketHandle acceptConnection(SocketHandle listener) {
    const int connection = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return kNoSocket;
    const int yes = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return connection;
}

SocketHandle connectToLoopback(std::uint16_t port) {
    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(connection);
        throw std::system_error(error, std::system_category(), "connect 127.0.0.1");
    }
    return connection;
}

std::pair<SocketHandle, SocketHandle> socketPair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::system_category(), "socketpair");
    return {pair[0], pair[1]};
}

bool sendAll(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE result; the default SIGPIPE
        // would end the whole test program.
        const ssize_t sent =
            ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // A send may take only part: if 4 of 10 bytes went out, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(socket), buffer, size, 0);
        // A signal that arrives before any data is not a failure, so the receive starts again.
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

int waitReadable(SocketHandle first, SocketHandle second) {
    for (;;) {
        pollfd fds[2] = {{static_cast<int>(first), POLLIN, 0},
                         {static_cast<int>(second), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Without a timeout, poll returns once something has happened, so no events on `second`
        // means `first`. Hang-ups and errors show in revents unasked, which is why a closed peer
        // counts as readable. When both are ready the answer is 1.
        return fds[1].revents != 0 ? 1 : 0;
    }
}

void shutdownSocket(SocketHandle socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket) {
    ::close(static_cast<int>(socket));
}

}  // namespace tl::installer::testing
