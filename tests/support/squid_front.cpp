/*
 * Runs squid as a reverse proxy from a configuration written here. The constructor calls start up
 * to ten times; each try takes a new port, rewrites squid.conf, launches squid and waits until the
 * port accepts connections. `port_` and `process_` belong to the latest try, so url() names the
 * squid that answered.
 */
#include "support/squid_front.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

}  // namespace

SquidFront::SquidFront(const std::filesystem::path& folder, std::uint16_t serverPort,
                       unsigned mostConnections)
    : folder_(std::filesystem::absolute(folder)) {
    std::filesystem::create_directories(folder_);
    // A squid that exits early is retried at once, but a silent one uses up its 30 seconds, so ten
    // silent tries take five minutes or more.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (start(serverPort, mostConnections))
            return;
    }
    throw std::runtime_error("squid did not start; see " + (folder_ / "squid.log").string());
}

// Destroying `process_` is what stops squid.
SquidFront::~SquidFront() = default;

std::string SquidFront::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Squid applies the first http_access rule that matches, so the crowd denial has to stand before
// "allow all". With `mostConnections` 4, a fifth simultaneous connection matches crowd and is
// reset.
bool SquidFront::start(std::uint16_t serverPort, unsigned mostConnections) {
    port_ = freeLoopbackPort();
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
    // Port 4000 and random part 17 give "tellur4000r17".
    const std::string service =
        "tellur" + std::to_string(port_) + "r" + std::to_string(random() % 1'000'000);
    const auto log = folder_ / "squid.log";

    // -N keeps squid in the foreground, so the pid held is squid's own and not that of a parent
    // that exits after starting it.
    process_.emplace(
        std::vector<std::string>{kSquid, "-N", "-n", service, "-f", hostPath(configFile)}, log);
    // Gone or silent: most likely the port was taken meanwhile.
    if (process_->waitUntil([this] { return acceptsConnections(port_); },
                            std::chrono::seconds(30)) == ServerProcess::Wait::ready)
        return true;
    // Stops a squid that is still running before the next try rewrites its configuration.
    process_.reset();
    return false;
}

}  // namespace tl::installer::testing
