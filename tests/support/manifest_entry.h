#pragma once

#include <cstdint>
#include <string>

#include "release/server_manifest.h"
#include "support/digest.h"

namespace tl::installer::testing {

// A manifest's entry of `content` at the release path `path`; `packedSize` 0: no compressed
// form is published.
inline ManifestFile manifestEntry(const std::string& path, const std::string& content,
                                  std::uint64_t packedSize = 0) {
    ManifestFile entry;
    entry.path = path;
    entry.size = content.size();
    entry.sha256 = sha256Of(content);
    entry.packedSize = packedSize;
    return entry;
}

}  // namespace tl::installer::testing
