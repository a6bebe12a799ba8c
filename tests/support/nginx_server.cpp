#include "support/nginx_server.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/host_program.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A port the system just handed out; nginx may still lose it to another test, so the
// caller retries on a clash.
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

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string readIfPresent(const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::exists(file, error) ? readFile(file) : std::string();
}

std::filesystem::path makeRunFolder(const std::filesystem::path& storeFolder) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto parent = std::filesystem::absolute(storeFolder).parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "nginx-";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        if (std::filesystem::create_directory(parent / name))
            return parent / name;
    }
    throw std::runtime_error("cannot make a folder for nginx in " + parent.string());
}

}  // namespace

NginxServer::NginxServer(const std::filesystem::path& storeFolder, std::optional<NginxTls> tls,
                         std::string accessLogFormat, std::string serverDirectives)
    : tls_(std::move(tls)),
      accessLogFormat_(std::move(accessLogFormat)),
      serverDirectives_(std::move(serverDirectives)),
      runFolder_(makeRunFolder(storeFolder)) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (start(storeFolder))
            return;
    }
    throw std::runtime_error("nginx found no free port; see " + runFolder_.string());
}

// The master ends its workers on SIGTERM (a fast shutdown).
NginxServer::~NginxServer() = default;

std::string NginxServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

bool NginxServer::start(const std::filesystem::path& storeFolder) {
    port_ = freePort();
    std::string config =
        readFile(std::filesystem::path(TELLUR_SOURCE_DIR) / "deploy/nginx/tellur-store.conf.in");
    if (!accessLogFormat_.empty()) {
        replaceAll(config, "access_log @RUN_DIR@/access.log;",
                   "log_format test_format '" + accessLogFormat_ +
                       "'; access_log @RUN_DIR@/access.log test_format;");
    }
    replaceAll(config, "@TLS@", "@TLS@ " + serverDirectives_);
    // Workers of a root master would run as nobody, who cannot enter the tests' 0700 folders.
    replaceAll(config, "@USER_DIRECTIVE@", hostProgramsRunAsRoot() ? "user root;" : "");
    replaceAll(config, "@RUN_DIR@", hostPath(runFolder_));
    replaceAll(config, "@LISTEN@",
               "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl http2" : ""));
    replaceAll(config, "@TLS@",
               tls_ ? "ssl_certificate " + hostPath(tls_->certificate) + "; ssl_certificate_key " +
                          hostPath(tls_->key) + ";"
                    : std::string());
    replaceAll(config, "@STORE@", hostPath(storeFolder));
    const auto configFile = runFolder_ / "nginx.conf";
    const auto startupLog = runFolder_ / "startup.log";
    writeFile(configFile, config);

    nginx_ = std::make_unique<HostProgram>(
        kNginx,
        std::vector<std::string>{"-p", hostPath(runFolder_) + "/", "-c", hostPath(configFile), "-g",
                                 "daemon off;"},
        startupLog);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!nginx_->running()) {
            nginx_.reset();
            const std::string log =
                readIfPresent(startupLog) + readIfPresent(runFolder_ / "error.log");
            if (log.find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("nginx did not start: " + log);
        }
        if (accepts(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    nginx_.reset();
    throw std::runtime_error("nginx did not accept connections within 30 s; see " +
                             runFolder_.string());
}

}  // namespace tl::installer::testing
