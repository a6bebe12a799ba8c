#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace tl::installer::publish {

// What the store serves: per channel the version, its release counter, when it was released
// and when it expires; how many builds, blobs and bytes the store holds. The store is verified
// as by verifyStore, and its problems listed; returns true when there are none.
bool reportStatus(const std::filesystem::path& store, const std::string& publicKey,
                  std::ostream& report);

}  // namespace tl::installer::publish
