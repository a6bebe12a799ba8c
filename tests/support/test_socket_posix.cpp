/*
 * Implements the loopback listener and the blocking socket calls on POSIX sockets. Interrupted
 * accepts, receives and sends are repeated, so a signal does not look like a lost connection.
 * Shutting down and closing are separate steps: the first wakes a blocked thread, the second
 * releases the descriptor.
 */
#include "support/test_socket.h"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tl::installer::testing {

LoopbackListener::LoopbackListener() {
    // Close-on-exec keeps programs started by a test from holding the port open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The zeroed port asks the system to pick a free one; getsockname then writes the chosen port
    // back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::system_category(), "bind 127.0.0.1");
    }
    handle_ = fd;
    port_ = ntohs(address.sin_port);
}

// wake() only shuts the socket down, so the descriptor stays reserved until here and its number
// cannot pass to another file while an accept still uses it.
LoopbackListener::~LoopbackListener() { ::close(static_cast<int>(handle_.load())); }

SocketHandle LoopbackListener::accept() {
    int fd;
    do {
        fd = ::accept4(static_cast<int>(handle_.load()), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoSocket;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// A listening socket that is shut down fails every accept, the blocked one included.
void LoopbackListener::wake() { ::shutdown(static_cast<int>(handle_.load()), SHUT_RDWR); }

long receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::recv(static_cast<int>(socket), buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool sendAll(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the whole test process.
        const ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // send may take only a part: if it takes 4 of 10 bytes, the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void shutdownSocket(SocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void closeSocket(SocketHandle socket) { ::close(static_cast<int>(socket)); }

}  // namespace tl::installer::testing
