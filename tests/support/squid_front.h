#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/server_process.h"

namespace tl::installer::testing {

// A real squid on 127.0.0.1 in front of a web server on another loopback port (a reverse
// proxy, as shared hosting puts one before its sites), that takes at most `mostConnections`
// connections from this machine at once and resets any further one before it answers. Its
// configuration lives in `folder`; it logs to folder/squid.log and stops when the object goes.
class SquidFront {
  public:
    SquidFront(const std::filesystem::path& folder, std::uint16_t serverPort,
               unsigned mostConnections);
    ~SquidFront();
    SquidFront(const SquidFront&) = delete;
    SquidFront& operator=(const SquidFront&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT/"

  private:
    bool start(std::uint16_t serverPort, unsigned mostConnections);

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::optional<ServerProcess> process_;
};

}  // namespace tl::installer::testing
