#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tl::installer::testing {

// Runs /usr/bin/openssl with `arguments`; a failure fails the test.
void openssl(const std::vector<std::string>& arguments);

// A certificate authority of its own called `name` in `folder` (ca.pem, ca.key), and a server
// certificate from it for the address 127.0.0.1 (server.pem, server.key).
void makeAuthority(const std::filesystem::path& folder, const std::string& name);

}  // namespace tl::installer::testing
