#include "support/squid_front.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/host_program.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

std::uint16_t freePort() {
    std::uint16_t port = 0;
    closeSocket(listenOnLoopback(port));
    return port;
}

bool accepts(std::uint16_t port) {
    try {
        closeSocket(connectToLoopback(port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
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

SquidFront::~SquidFront() = default;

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
    thread_local std::mt19937 random{std::random_device{}()};
    const std::string service =
        "tellur" + std::to_string(port_) + "r" + std::to_string(random() % 1'000'000);

    squid_ = std::make_unique<HostProgram>(
        kSquid, std::vector<std::string>{"-N", "-n", service, "-f", hostPath(configFile)},
        folder_ / "squid.log");
    for (int waited = 0; waited < 300; ++waited) {  // at most 30 s
        if (!squid_->running()) {
            squid_.reset();
            return false;  // gone: most likely the port was taken meanwhile
        }
        if (accepts(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    squid_.reset();
    return false;
}

}  // namespace tl::installer::testing
