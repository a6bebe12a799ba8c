/*
 * Runs a real nginx for a test: it fills in the placeholders of the configuration template, writes
 * the result to a fresh run folder, starts the server and waits until its port accepts
 * connections. Both constructors go through start(), which returns false only when the port was
 * taken and throws on other failures. With a free port that false leads to another attempt; with a
 * fixed port it is an error. The run folder stays the same across attempts.
 */
#include "support/nginx_server.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    // The search resumes behind the inserted value, so a value may contain its own placeholder:
    // replacing "@TLS@" by "@TLS@ x" ends instead of looping.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string readIfPresent(const std::filesystem::path& file) {
    std::error_code error;
    // With the error code argument a failing query does not throw; it counts as absent and gives
    // empty text.
    return std::filesystem::exists(file, error) ? readFile(file) : std::string();
}

// Makes a new folder next to the store, such as /t/nginx-k3x9ab for the store /t/store.
// create_directory returns false for a name that exists, so a collision draws another name. It
// makes one level only: the store's parent must already exist.
std::filesystem::path makeRunFolder(const std::filesystem::path& storeFolder) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto parent = std::filesystem::absolute(storeFolder).parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "nginx-";
        // The array's size includes the closing NUL; minus 1 leaves the 36 usable characters.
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
    // Another process may take the free port before nginx binds it; each attempt asks for a port
    // anew.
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
        // Must come before @RUN_DIR@ is filled in, because the text searched for still contains
        // that placeholder. The inserted text contains it again and is completed by the later
        // replacement.
        replaceAll(config, "access_log @RUN_DIR@/access.log;",
                   "log_format test_format '" + accessLogFormat_ +
                       "'; access_log @RUN_DIR@/access.log test_format;");
    }
    // Keeps the placeholder and puts the directives behind it: "@TLS@" becomes "@TLS@ limit_rate
    // 1m;". The certificate lines, or nothing, take its place further down, so this step has to
    // run first.
    replaceAll(config, "@TLS@", "@TLS@ " + serverDirectives_);
    replaceAll(config, "@USER_DIRECTIVE@", hostProgramsRunAsRoot() ? "user root;" : "");
    replaceAll(config, "@RUN_DIR@", hostPath(runFolder_));
    replaceAll(config, "@LISTEN@",
               "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl http2" : ""));
    replaceAll(config, "@TLS@",
               tls_ ? "ssl_certificate " + hostPath(tls_->certificate) + "; ssl_certificate_key " +
                          hostPath(tls_->key) + ";"
                    : std::string());
    // Paths that nginx itself reads go through hostPath; the test's own file access uses them
    // unchanged.
    replaceAll(config, "@STORE@", hostPath(storeFolder));
    const auto configFile = runFolder_ / "nginx.conf";
    const auto startupLog = runFolder_ / "startup.log";
    writeFile(configFile, config);

    const std::string prefix = hostPath(runFolder_) + "/";
    std::filesystem::remove(startupLog);
    // Its workers share its process group and go with the master.
    process_.emplace(std::vector<std::string>{kNginx, "-p", prefix, "-c", hostPath(configFile),
                                              "-g", "daemon off;"},
                     startupLog);
    switch (process_->waitUntil([this] { return acceptsConnections(port_); },
                                std::chrono::seconds(30))) {
        case ServerProcess::Wait::ready:
            return true;
        case ServerProcess::Wait::ended: {
            process_.reset();
            const std::string log =
                readIfPresent(startupLog) + readIfPresent(runFolder_ / "error.log");
            // The log text is the only sign that tells a lost port from a broken configuration, so
            // just this message allows a retry.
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
