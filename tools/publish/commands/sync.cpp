/*
 * Turns the options and environment of the sync command into settings, a signing key and a
 * destination, then hands them to syncStore and prints its counts. Malformed input ends in a usage
 * error before the client is created. The region has to be settled before the endpoint, whose
 * default is built from it, and both before the key is moved into the client.
 */
#include "commands/sync.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "object_storage/s3_client.h"
#include "object_storage/s3_destination.h"
#include "object_storage/sync_store.h"

namespace tl::installer::publish {
namespace {

// 5,242,880 bytes: the lowest threshold accepted and the lower bound of the part size, whose upper
// bound is 64 MiB. A threshold of 8MiB gives parts of 8 MiB, one of 100MiB parts of 64 MiB.
constexpr std::uint64_t kMinimumPartSize = 5ull << 20;  // S3's smallest part but the last

// An unset variable and an empty one look the same to callers, which lets firstOf pass over both.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string firstOf(std::initializer_list<std::string> values) {
    for (const auto& value : values) {
        if (!value.empty())
            return value;
    }
    return {};
}

// A whole number followed by a unit: "7d", "12h", "30m", "90s", or "0".
std::chrono::seconds parseGrace(const std::string& text) {
    const auto invalid = [&] {
        return UsageError("--grace must be a whole number and s, m, h or d (such as 7d), or 0");
    };
    // Zero needs no unit, so it is handled before the length check that would refuse a single
    // character.
    if (text == "0")
        return std::chrono::seconds(0);
    // Ten characters leave at most nine digits, so neither stoll nor the conversion from days to
    // seconds can overflow.
    if (text.size() < 2 || text.size() > 10)
        throw invalid();
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        throw invalid();
    // For "7d" the count is 7 and the unit 'd', which gives 168 hours or 604,800 seconds.
    const long long count = std::stoll(digits);
    switch (text.back()) {
        case 's':
            return std::chrono::seconds(count);
        case 'm':
            return std::chrono::minutes(count);
        case 'h':
            return std::chrono::hours(count);
        case 'd':
            return std::chrono::hours(24 * count);
        default:
            throw invalid();
    }
}

// A size in bytes, or with KiB, MiB or GiB.
std::uint64_t parseSize(const std::string& option, const std::string& text) {
    static const std::pair<const char*, unsigned> units[] = {{"GiB", 30}, {"MiB", 20}, {"KiB", 10}};
    std::string digits = text;
    unsigned shift = 0;
    for (const auto& [unit, bits] : units) {
        const std::string suffix = unit;
        // The strict comparison leaves a bare "MiB" whole, and the digit check below then refuses
        // it. "8MiB" becomes "8" with a shift of 20, so 8,388,608 bytes.
        if (digits.size() > suffix.size() &&
            digits.compare(digits.size() - suffix.size(), suffix.size(), suffix) == 0) {
            digits.resize(digits.size() - suffix.size());
            shift = bits;
            break;
        }
    }
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--" + option + " must be a number of bytes, or of KiB, MiB or GiB");
    return std::stoull(digits) << shift;
}

}  // namespace

void runSync(const Command& command) {
    SyncSettings settings;
    if (const auto grace = command.optional("grace"))
        settings.grace = parseGrace(*grace);
    if (const auto threshold = command.optional("multipart-threshold")) {
        settings.multipartThreshold = parseSize("multipart-threshold", *threshold);
        if (settings.multipartThreshold < kMinimumPartSize)
            throw UsageError("--multipart-threshold must be at least 5MiB");
    }
    // Parts as large as the threshold, but at least S3's smallest: fewer requests.
    settings.partSize = std::max(kMinimumPartSize,
                                 std::min<std::uint64_t>(settings.multipartThreshold, 64ull << 20));

    AwsSigningKey key;
    // The option wins over the environment, and "us-east-1" is the last resort. As firstOf skips
    // empty values, an explicitly empty --region would quietly fall through to the next source;
    // the check below compares the option itself to refuse that.
    key.region = firstOf({command.optional("region").value_or(""), environment("AWS_REGION"),
                          environment("AWS_DEFAULT_REGION"), "us-east-1"});
    // It becomes part of the signing scope: letters, digits and '-' only.
    if (key.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
            std::string::npos ||
        command.optional("region") == std::string())
        throw UsageError(
            "sync: the region must be lower-case letters, digits and '-', such as "
            "eu-central-1");
    // Credentials are read from the environment alone. The session token may stay empty; the other
    // two are required further down.
    key.accessKeyId = environment("AWS_ACCESS_KEY_ID");
    key.secretAccessKey = environment("AWS_SECRET_ACCESS_KEY");
    key.sessionToken = environment("AWS_SESSION_TOKEN");
    const std::string endpoint =
        firstOf({command.optional("endpoint").value_or(""), environment("AWS_ENDPOINT_URL_S3"),
                 environment("AWS_ENDPOINT_URL"), "https://s3." + key.region + ".amazonaws.com"});
    S3Destination destination;
    try {
        destination = parseS3Url(command.required("to"), endpoint);
    } catch (const std::invalid_argument& error) {
        // Rethrown as a usage error because the bad value came from the command line or the
        // environment.
        throw UsageError(error.what());
    }

    if (key.accessKeyId.empty() || key.secretAccessKey.empty())
        throw UsageError("sync: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");

    // `key` is moved from here and must not be read afterwards.
    const S3Client client(destination, std::move(key));
    const auto result = syncStore(command.required("store"), client, settings);
    std::cout << destination.name() << ": " << result.uploaded << " uploaded, " << result.unchanged
              << " unchanged, " << result.deleted << " deleted, " << result.awaitingDeletion
              << " awaiting deletion\n";
}

}  // namespace tl::installer::publish
