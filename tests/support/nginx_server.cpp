#include "support/nginx_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the system just handed out; nginx may still lose it to another test, so the
// caller retries on a clash.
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
    auto parent = std::filesystem::absolute(storeFolder).parent_path();
    std::string pattern = (parent / "nginx-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + parent.string());
    return buffer.data();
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

NginxServer::NginxServer(const std::filesystem::path& storeFolder, NginxFixedPort port)
    : runFolder_(makeRunFolder(storeFolder)), fixedPort_(port.number) {
    if (!start(storeFolder)) {
        throw std::runtime_error("nginx cannot listen on 127.0.0.1:" + std::to_string(port.number) +
                                 ": the port is taken");
    }
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

bool NginxServer::start(const std::filesystem::path& storeFolder) {
    port_ = fixedPort_ != 0 ? fixedPort_ : freePort();
    std::string config =
        readFile(std::filesystem::path(TELLUR_SOURCE_DIR) / "deploy/nginx/tellur-store.conf.in");
    // Workers of a root master would run as nobody, who cannot enter the tests' 0700 folders.
    if (!accessLogFormat_.empty()) {
        replaceAll(config, "access_log @RUN_DIR@/access.log;",
                   "log_format test_format '" + accessLogFormat_ +
                       "'; access_log @RUN_DIR@/access.log test_format;");
    }
    replaceAll(config, "@TLS@", "@TLS@ " + serverDirectives_);
    replaceAll(config, "@USER_DIRECTIVE@", ::geteuid() == 0 ? "user root;" : "");
    replaceAll(config, "@RUN_DIR@", runFolder_.string());
    replaceAll(config, "@LISTEN@",
               "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl http2" : ""));
    replaceAll(config, "@TLS@",
               tls_ ? "ssl_certificate " + std::filesystem::absolute(tls_->certificate).string() +
                          "; ssl_certificate_key " + std::filesystem::absolute(tls_->key).string() +
                          ";"
                    : std::string());
    replaceAll(config, "@STORE@", std::filesystem::absolute(storeFolder).string());
    const auto configFile = runFolder_ / "nginx.conf";
    const auto startupLog = runFolder_ / "startup.log";
    writeFile(configFile, config);

    const std::string prefix = runFolder_.string() + "/";
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);  // one group, so that the workers go with the master
        const int log = ::open(startupLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execl(kNginx, kNginx, "-p", prefix.c_str(), "-c", configFile.c_str(), "-g", "daemon off;",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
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
    stop();
    throw std::runtime_error("nginx did not accept connections within 30 s; see " +
                             runFolder_.string());
}

void NginxServer::stop() noexcept {
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);  // fast shutdown: the master ends its workers
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);  // the master is not reaped yet, so its group is still ours
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

}  // namespace tl::installer::testing
