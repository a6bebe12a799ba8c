#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace tl::installer::publish {

// Checks the store as a launcher trusting `publicKey` would: channels.json and every
// channel's server.json verify and agree, every added build's manifest verifies, every
// blob they name has the right size and SHA-256, and every .zst decompresses to its blob.
// Writes a short report to `report`; returns true when nothing is wrong.
bool verifyStore(const std::filesystem::path& store, const std::string& publicKey,
                 std::ostream& report);

}  // namespace tl::installer::publish
