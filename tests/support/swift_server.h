#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/server_process.h"

namespace tl::installer::testing {

// A real OpenStack Swift with its S3 layer on 127.0.0.1 (tests/support/swift-server.sh):
// proxy, account, container and object server with their configuration, rings, device
// folder and logs in `folder`. Stopped, all four, when the object goes or the test process
// ends.
class SwiftServer {
  public:
    explicit SwiftServer(const std::filesystem::path& folder);
    ~SwiftServer();
    SwiftServer(const SwiftServer&) = delete;
    SwiftServer& operator=(const SwiftServer&) = delete;

    // "http://127.0.0.1:PORT": the S3 endpoint.
    std::string endpoint() const;
    // Where anyone reads the objects of a public-read bucket over Swift's own API:
    // "http://127.0.0.1:PORT/v1/AUTH_test/BUCKET/".
    std::string publicUrl(const std::string& bucket) const;

    // The account owner's S3 credentials, and a user who may only read.
    static constexpr const char* kAccessKey = "test:tester";
    static constexpr const char* kSecretKey = "testing";
    static constexpr const char* kReaderAccessKey = "test:reader";
    static constexpr const char* kReaderSecretKey = "reading";

  private:
    void stop() noexcept;

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::optional<ServerProcess> process_;
    int lifeline_ = -1;  // the write end of the script's standard input
};

}  // namespace tl::installer::testing
