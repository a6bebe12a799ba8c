// parseSigningKeys on raw envelopes and on bodies signed with the test key (see envelopeFor),
// with the test key as the trusted root.

#include "fuzz_support.h"
#include "release/lower_hex.h"
#include "release/signing_keys.h"

namespace tl::installer::fuzzing {
namespace {

const Expected kSigningKeysFailures{
    {"Missing manifest signature", "Malformed signature or public key"},
    {"Manifest signature rejected: keys.json ", "Invalid keys.json: "}};

// Every promise accepted signing keys make to the update check.
void checkKeys(const SigningKeys& keys) {
    require(keys.version > 0, "version 0 accepted");
    // One signature by the trusted root cannot hand trust to another root.
    require(keys.root == kTestPublicKey, "a change of root without the new root's signature");
    require(!keys.keys.empty(), "no signing keys accepted");
    for (const auto& key : keys.keys)
        require(isLowerHex64(key), "a signing key is not 64 lower-case hex characters");
}

}  // namespace
}  // namespace tl::installer::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer;
    using namespace tl::installer::fuzzing;
    const std::string document = envelopeFor(data, size);
    expectOnly(kSigningKeysFailures,
               [&] { checkKeys(parseSigningKeys(document, kTestPublicKey)); });
    return 0;
}
