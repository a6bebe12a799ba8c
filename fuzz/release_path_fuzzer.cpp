// validateReleasePath on the raw input as a JSON string, and on the input read as any JSON value.

#include <algorithm>

#include "fuzz_support.h"
#include "release/release_path.h"

namespace tl::installer::fuzzing {
namespace {

// The texts are compared whole, so a change of wording in the validator makes the fuzzer abort
// until this list follows.
const Expected kPathFailures{{"Invalid manifest path", "Invalid manifest path component",
                              "Reserved manifest path component"}};

// What an accepted path must look like, checked independently of the validator's own steps.
void checkAccepted(const std::string& input, const std::string& result, bool singleComponent) {
    require(result == input, "the path came back changed");
    // Backslash and colon are not in the set, so no accepted path can hold a Windows separator or
    // a drive prefix.
    require(result.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789_-. @()+,[]!'/") == std::string::npos,
            "accepted a byte outside the allowed set");
    // This is wider than refusing a parent step: a name such as a..b must not pass either.
    require(result.find("..") == std::string::npos, "accepted ..");
    require(!singleComponent || result.find('/') == std::string::npos,
            "accepted a slash in one component");
    // For "a/" the first round takes "a" and moves begin to 2. The second search finds nothing,
    // min turns npos into the size 2, and the empty component after the slash aborts. An empty
    // path fails in the first round.
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = std::min(result.find('/', begin), result.size());
        const std::string_view component = std::string_view(result).substr(begin, end - begin);
        require(!component.empty(), "accepted an empty component");
        // Windows drops trailing dots and spaces from names, so two different paths could
        // otherwise reach one file. back() needs the check for an empty component before it.
        require(component.back() != '.' && component.back() != ' ',
                "accepted a trailing dot or space");
        if (end == result.size())
            break;
        begin = end + 1;
    }
}

void validateBothWays(const nlohmann::json& value) {
    for (const bool single : {false, true}) {
        // Each mode has its own guard, so a rejection in the first does not skip the second.
        expectOnly(kPathFailures, [&] {
            const std::string result = validateReleasePath(value, single);
            // This must come before get(), which throws a type_error for other kinds of value;
            // expectOnly tolerates that error and would hide the wrong acceptance.
            require(value.is_string(), "accepted a value that is no string");
            checkAccepted(value.get<std::string>(), result, single);
        });
    }
}

}  // namespace
}  // namespace tl::installer::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer::fuzzing;
    const std::string text(reinterpret_cast<const char*>(data), size);
    validateBothWays(nlohmann::json(text));
    // With exceptions off, malformed text gives a discarded value, which is no input for the
    // validator and is skipped below.
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, false);
    if (!parsed.is_discarded())
        validateBothWays(parsed);
    return 0;
}
