/*
 * Checks the three rules that decide whether a manifest is fresh enough to accept: its release
 * counter, its identity under an equal counter, and its expiry time. Each check is called with
 * plain values, including the current time, so no clock or stored state is involved. failureOf()
 * turns the outcome into text, with kNoFailure standing for acceptance, and the tables compare
 * that text exactly.
 */
#include "release/release_freshness.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/failure_of.h"

namespace tl::installer::testing {
namespace {

using namespace std::chrono_literals;

// An equal counter passes, so the same manifest can be read again; only a lower one is refused.
// Having no accepted release differs from having accepted release 0: after 0, a manifest without a
// counter is refused, while on first contact it passes.
TEST(CheckReleaseCounter, RefusesWhatIsOlderThanTheAcceptedRelease) {
    const struct {
        std::string name;
        std::optional<std::uint64_t> released, highestAccepted;
        std::string expected;
    } cases[] = {
        {"first contact with a counter", 3, std::nullopt, kNoFailure},
        {"first contact without one", std::nullopt, std::nullopt, kNoFailure},
        {"the same manifest again", 7, 7, kNoFailure},
        {"a newer release", 8, 7, kNoFailure},
        {"a jump ahead", 18446744073709551615u, 0, kNoFailure},
        {"counter zero first", 0, std::nullopt, kNoFailure},
        {"a replayed older release", 6, 7,
         "Live manifest is older than the one already accepted here: release 6 is lower than 7."},
        {"zero after one", 0, 1,
         "Live manifest is older than the one already accepted here: release 0 is lower than 1."},
        {"no counter after one", std::nullopt, 7,
         "Live manifest has no release counter, but release 7 was already accepted here."},
        {"no counter after zero", std::nullopt, 0,
         "Live manifest has no release counter, but release 0 was already accepted here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { checkReleaseCounter("Live", c.released, c.highestAccepted); }),
                  c.expected);
    }
    // The label given as first argument starts the message, so the same check serves either
    // channel.
    EXPECT_EQ(
        failureOf([] { checkReleaseCounter("Dev", 1, 2); }),
        "Dev manifest is older than the one already accepted here: release 1 is lower than 2.");
}

// Complements the counter check, which lets an equal counter through. Here the counter is the same
// and the two 64-character strings decide: equal ones pass, different ones are refused.
TEST(CheckSameRelease, TheSameCounterMustComeWithTheSameManifest) {
    const std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(failureOf([&] { checkSameRelease("Live", 1766322000, a, a); }), kNoFailure);
    EXPECT_EQ(failureOf([&] { checkSameRelease("Dev", 1766322000, b, a); }),
              "Dev manifest differs from the one already accepted here as release 1766322000: "
              "two copies of the release store published the same counter.");
}

TEST(CheckExpiry, RefusesAManifestFromItsExpiryTimeOn) {
    // Eight hours after midnight on 20 January 2027, which the message below prints as
    // 2027-01-20T08:00:00Z.
    const std::chrono::sys_seconds expires =
        std::chrono::sys_days{std::chrono::year{2027} / 1 / 20} + 8h;
    const std::string expired = "Dev manifest expired at 2027-01-20T08:00:00Z.";
    const struct {
        std::string name;
        std::optional<std::chrono::sys_seconds> expires;
        std::chrono::sys_seconds now;
        std::string expected;
    } cases[] = {
        {"no expiry", std::nullopt, expires + 24h * 3650, kNoFailure},
        {"a day before", expires, expires - 24h, kNoFailure},
        {"a second before", expires, expires - 1s, kNoFailure},
        {"at the time", expires, expires, expired},
        {"a second after", expires, expires + 1s, expired},
        {"years after", expires, expires + 24h * 3650, expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { checkExpiry("Dev", c.expires, c.now); }), c.expected);
    }
}

}  // namespace
}  // namespace tl::installer::testing
