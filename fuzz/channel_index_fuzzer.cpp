// parseChannelIndex, on raw envelopes and on bodies signed with the test key (see envelopeFor).

#include "fuzz_support.h"
#include "release/channel_index.h"
#include "release/release_path.h"

// One input gives one document, and only a successful parse reaches the checks on its entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer;
    using namespace tl::installer::fuzzing;
    // Expected holds initializer lists, which do not own their elements. Initialising the object
    // in place with braces keeps their arrays alive as long as this static object; lists stored
    // first and copied in would dangle.
    static const Expected kChannelFailures{
        {"Missing manifest signature", "Malformed signature or public key",
         "Manifest signature rejected", "Invalid channels document", "Unknown release channel",
         "Invalid manifest path", "Invalid manifest path component",
         "Reserved manifest path component"}};
    const std::string document = envelopeFor(data, size);
    expectOnly(kChannelFailures, [&] {
        for (const auto& [channel, version] : parseChannelIndex(document, kTestPublicKey)) {
            require(channel == "dev" || channel == "live", "a channel other than dev or live");
            // The flag true asks for a single component, so a version containing a slash is
            // refused.
            require(validateReleasePath(nlohmann::json(version), true) == version,
                    "version breaks the path rules");
        }
    });
    return 0;
}
