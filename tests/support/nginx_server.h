#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/server_process.h"

namespace tl::installer::testing {

struct NginxTls {
    std::filesystem::path certificate, key;
};

// A port chosen by the test, for a launcher whose built-in release server names it.
struct NginxFixedPort {
    std::uint16_t number;
};

// A real nginx on 127.0.0.1 serving `storeFolder` with the shipped configuration
// (deploy/nginx). Its configuration, pid file, logs and temporary files live in a folder of
// its own beside the store; it is stopped when the object goes.
class NginxServer {
  public:
    // `accessLogFormat`, when given, is the nginx log_format of access.log (variables such
    // as $status $connection $connection_requests $request_length $bytes_sent);
    // `serverDirectives` are added to the server block (such as "limit_rate 1m;").
    explicit NginxServer(const std::filesystem::path& storeFolder,
                         std::optional<NginxTls> tls = std::nullopt,
                         std::string accessLogFormat = {}, std::string serverDirectives = {});
    // On that port only: a port that is taken fails at once, since a test that names its
    // port must own it (a network namespace of its own).
    NginxServer(const std::filesystem::path& storeFolder, NginxFixedPort port);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT/" or "https://..."

    // The folder that holds nginx.conf, error.log and access.log.
    const std::filesystem::path& runFolder() const { return runFolder_; }

  private:
    bool start(const std::filesystem::path& storeFolder);

    std::optional<NginxTls> tls_;
    std::string accessLogFormat_;
    std::string serverDirectives_;
    std::filesystem::path runFolder_;
    std::uint16_t fixedPort_ = 0;  // 0: any free port
    std::uint16_t port_ = 0;
    std::optional<ServerProcess> process_;
};

}  // namespace tl::installer::testing
