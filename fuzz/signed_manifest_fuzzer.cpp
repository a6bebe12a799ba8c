// verifySignedDocument followed by parseServerManifest, on raw envelopes and on bodies signed
// with the test key (see envelopeFor).

#include <unordered_set>

#include "fuzz_support.h"
#include "release/lower_hex.h"
#include "release/release_path.h"
#include "release/server_manifest.h"
#include "vocabulary/text.h"

namespace tl::installer::fuzzing {
namespace {

const Expected kManifestFailures{
    {"Missing manifest signature", "Malformed signature or public key",
     "Manifest signature rejected", "Invalid manifest path", "Invalid manifest path component",
     "Reserved manifest path component", "Not a server manifest", "Invalid manifest file metadata",
     "Invalid manifest file encoding", "Invalid download bundle", "Expected manifest file array",
     "Duplicate manifest path", "Invalid server launcher path", "Invalid manifest release counter",
     "Invalid manifest expiry time"},
    {"Disallowed release file: "}};

// Every promise a parsed manifest makes to the install engine.
void checkFile(const ManifestFile& file) {
    require(validateReleasePath(nlohmann::json(file.path), false) == file.path,
            "file path breaks the path rules");
    require(!isRefusedReleaseFile(file.path), "a refused file was accepted");
    require(isLowerHex64(file.sha256), "digest is not 64 lower-case hex characters");
    require(file.bundle.empty() || isLowerHex64(file.bundle),
            "bundle is not 64 lower-case hex characters");
    require(file.bundle.empty() || file.packedSize == 0, "bundle on a compressed entry");
    require(file.patches.size() <= kMaxManifestPatches, "too many patches");
    for (const auto& patch : file.patches) {
        require(isLowerHex64(patch.from) && patch.packedSize != 0,
                "patch base or size out of shape");
    }
}

void checkManifest(const ServerManifest& manifest) {
    require(validateReleasePath(nlohmann::json(manifest.version), true) == manifest.version,
            "version breaks the path rules");
    require(manifest.launcher.has_value() && manifest.launcher->path == "TellurServer.exe",
            "launcher missing or not TellurServer.exe");
    checkFile(*manifest.launcher);
    std::unordered_set<std::string> seen;
    for (const auto& file : manifest.files) {
        checkFile(file);
        require(seen.insert(asciiLowerCase(file.path)).second, "two paths equal in lower case");
    }
}

}  // namespace
}  // namespace tl::installer::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer;
    using namespace tl::installer::fuzzing;
    const std::string document = envelopeFor(data, size);
    expectOnly(kManifestFailures,
               [&] { checkManifest(parseServerManifest(document, kTestPublicKey)); });
    return 0;
}
