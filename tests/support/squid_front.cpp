#include "support/squid_front.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

SquidFront::SquidFront(const std::filesystem::path& folder, std::uint16_t serverPort,
                       unsigned mostConnections)
    : folder_(std::filesystem::absolute(folder)) {
    std::filesystem::create_directories(folder_);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (start(serverPort, mostConnections))
            return;
    }
    throw std::runtime_error("squid did not start; see " + (folder_ / "squid.log").string());
}

SquidFront::~SquidFront() {
    stop();
}

std::string SquidFront::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool SquidFront::start(std::uint16_t serverPort, unsigned mostConnections) {
    port_ = freePort();
    // No cache, no files of its own: squid runs as its own user, which cannot enter the
    // test's folder, so it logs to the descriptor it inherits and keeps no pid file.
    const std::string config = "http_port 127.0.0.1:" + std::to_string(port_) +
                               " accel defaultsite=127.0.0.1 no-vhost\n"
                               "cache_peer 127.0.0.1 parent " +
                               std::to_string(serverPort) +
                               " 0 no-query originserver name=site\n"
                               "acl crowd maxconn " +
                               std::to_string(mostConnections) +
                               "\n"
                               "http_access deny crowd\n"
                               "deny_info TCP_RESET crowd\n"
                               "http_access allow all\n"
                               "cache_peer_access site allow all\n"
                               "cache deny all\n"
                               "cache_mem 8 MB\n"
                               "access_log none\n"
                               "cache_log stdio:/dev/stderr\n"
                               "pid_filename none\n"
                               "coredump_dir none\n"
                               "netdb_filename none\n"
                               "pinger_enable off\n"
                               "shutdown_lifetime 0 seconds\n"
                               "cache_effective_user proxy\n";
    const auto configFile = folder_ / "squid.conf";
    writeFile(configFile, config);
    // Its shared memory is named after the service, one per instance.
    const std::string service = "tellur" + std::to_string(::getpid()) + "p" + std::to_string(port_);
    const auto log = folder_ / "squid.log";

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(kSquid, kSquid, "-N", "-n", service.c_str(), "-f", configFile.c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    for (int waited = 0; waited < 300; ++waited) {  // at most 30 s
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;  // gone: most likely the port was taken meanwhile
        }
        if (accepts(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    return false;
}

void SquidFront::stop() noexcept {
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 100; ++waited) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace tl::installer::testing
