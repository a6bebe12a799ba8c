/*
 * Implements the same socket calls on Winsock, where waking a blocked thread takes other means
 * than on POSIX. The listener is woken by closing its socket. For connections, a set guarded by a
 * mutex records which were shut down, and receives look there between short polls. A socket must
 * therefore be ended through shutdownSocket and closeSocket, which keep that set correct.
 */
#include "support/test_socket.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tl::installer::testing {
namespace {

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Winsock calls fail before WSAStartup. If it throws, call_once does not count the attempt, so the
// next listener tries again.
void startWinsockOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (error != 0) throw std::system_error(error, std::system_category(), "WSAStartup");
    });
}

// Winsock's shutdown does not end a receive that another thread is blocked in, as POSIX's
// does; receives wait in short steps instead and end once their socket was shut down.
std::mutex shutMutex;
std::set<SOCKET> shutSockets;

bool isShut(SOCKET socket) {
    std::lock_guard lock(shutMutex);
    return shutSockets.count(socket) != 0;
}

}  // namespace

LoopbackListener::LoopbackListener() {
    startWinsockOnce();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        throw std::system_error(::WSAGetLastError(), std::system_category(), "socket");
    }
    // Only this socket may use the port while it listens.
    const BOOL yes = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // Port 0 from the zeroed structure lets the system choose, and getsockname reads the choice
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before closesocket, which may replace the last error.
        const int error = ::WSAGetLastError();
        ::closesocket(socket);
        throw std::system_error(error, std::system_category(), "bind 127.0.0.1");
    }
    handle_ = static_cast<SocketHandle>(socket);
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    // After wake() the handle is kNoSocket and already closed; closing it again could hit a newer
    // socket with the same value.
    if (handle_ != kNoSocket) ::closesocket(native(handle_));
}

SocketHandle LoopbackListener::accept() {
    const SOCKET socket = ::accept(native(handle_), nullptr, nullptr);
    if (socket == INVALID_SOCKET) return kNoSocket;
    const BOOL yes = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return static_cast<SocketHandle>(socket);
}

// Winsock ends a blocked accept when its socket is closed; shutting it down does not.
void LoopbackListener::wake() {
    ::closesocket(native(handle_));
    // The value -1 converts to INVALID_SOCKET, so later accepts fail at once and return kNoSocket.
    handle_ = kNoSocket;
}

long receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
    // Winsock takes the length as an int, so a larger size_t is capped at 1 << 30, or
    // 1,073,741,824 bytes; the caller simply gets fewer bytes.
    const int length = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    for (;;) {
        // A shutdown by this side reads like a close by the peer: 0, not an error.
        if (isShut(native(socket))) return 0;
        WSAPOLLFD poll{native(socket), POLLRDNORM, 0};
        // Waits 50 ms at most, so a shutdown from another thread is noticed after about that time.
        // A result of 0 is a timeout and goes round the loop again.
        const int ready = ::WSAPoll(&poll, 1, 50);
        if (ready < 0) return -1;
        // Poll also reports hang-ups and errors as ready; recv then returns at once with 0 or a
        // negative result.
        if (ready > 0) return ::recv(native(socket), buffer, length, 0);
    }
}

bool sendAll(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int sent = ::send(native(socket), bytes.data(), length, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void shutdownSocket(SocketHandle socket) {
    {
        // Marked before the shutdown itself, so a receiving thread finds the mark at its next
        // check.
        std::lock_guard lock(shutMutex);
        shutSockets.insert(native(socket));
    }
    ::shutdown(native(socket), SD_BOTH);
}

void closeSocket(SocketHandle socket) {
    {
        // Erased while the handle is still open: Windows may give the same value to a new socket
        // after closing, which would then seem shut down from the start.
        std::lock_guard lock(shutMutex);
        shutSockets.erase(native(socket));
    }
    ::closesocket(native(socket));
}

}  // namespace tl::installer::testing
