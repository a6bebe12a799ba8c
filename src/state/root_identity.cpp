/*
 * Gives an install root a random identity that stays the same between calls: a kept one that
 * passes the format check is returned, otherwise a new one is drawn, written and returned.
 */
#include "state/root_identity.h"

#include <random>

#include "platform/atomic_file.h"
#include "state/install_root.h"

namespace tl::installer {
namespace {

constexpr std::size_t kIdentityDigits = 32;

bool isIdentity(const std::string& text) {
    return text.size() == kIdentityDigits &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string randomIdentity() {
    // The system's own random source (getrandom, or RtlGenRandom through rand_s).
    std::random_device source;
    // Both bounds are inclusive, so each draw picks one of the 16 digits; 32 draws give 128 random
    // bits.
    std::uniform_int_distribution<int> digit(0, 15);
    std::string identity;
    for (std::size_t i = 0; i < kIdentityDigits; ++i)
        identity.push_back("0123456789abcdef"[digit(source)]);
    return identity;
}

}  // namespace

std::string rootIdentity(const std::filesystem::path& root) {
    const auto file = root / kRootIdentityFileName;
    if (auto kept = tryReadWholeFile(file); kept && isIdentity(*kept))
        return *kept;
    std::string identity = randomIdentity();
    writeFileAtomically(file, identity);
    return identity;
}

}  // namespace tl::installer
