#include "support/nginx_server.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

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

NginxServer::~NginxServer() = default;

std::string NginxServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

bool NginxServer::start(const std::filesystem::path& storeFolder) {
    port_ = fixedPort_ != 0 ? fixedPort_ : freeLoopbackPort();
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
    std::filesystem::remove(startupLog);
    // Its workers share its process group and go with the master.
    process_.emplace(std::vector<std::string>{kNginx, "-p", prefix, "-c", configFile.string(), "-g",
                                              "daemon off;"},
                     startupLog);
    switch (process_->waitUntil([this] { return acceptsConnections(port_); },
                                std::chrono::seconds(30))) {
        case ServerProcess::Wait::ready:
            return true;
        case ServerProcess::Wait::ended: {
            process_.reset();
            const std::string log =
                readIfPresent(startupLog) + readIfPresent(runFolder_ / "error.log");
            if (log.find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("nginx did not start: " + log);
        }
        case ServerProcess::Wait::timedOut:
            break;
    }
    process_.reset();  // fast shutdown: the master ends its workers
    throw std::runtime_error("nginx did not accept connections within 30 s; see " +
                             runFolder_.string());
}

}  // namespace tl::installer::testing
