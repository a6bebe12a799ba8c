/*
 * Checks which installation roots take a build that is released to a percentage of them. Fixed
 * identities go through takesRollout, whose answer depends on the root's place for that version,
 * the build it runs now and whether the rollout is halted. The first tests count whole sets of
 * roots at several percentages, the table then fixes how those inputs outrank one another for a
 * single root, and the last test takes a rollout through its JSON form and back.
 */
#include "release/rollout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/digest.h"

namespace tl::installer {
namespace {

// Identities as the launcher makes them (32 hex digits), fixed so that the counts below are
// the same at every run.
std::vector<std::string> identities(std::size_t count) {
    std::vector<std::string> made;
    for (std::size_t i = 0; i < count; ++i)
        made.push_back(testing::sha256Of("root " + std::to_string(i)).substr(0, 32));
    return made;
}

Rollout rolloutOf(unsigned percent) {
    return Rollout{"2.0.0", percent, "signed manifest of 2.0.0"};
}

// The default build 1.0.0 is neither the rollout's own nor one that the callers here list as
// earlier, so unless the rollout is halted the root's place alone decides.
std::set<std::string> taking(const Rollout& rollout, const std::vector<std::string>& roots,
                             const std::optional<std::string>& current = "1.0.0") {
    std::set<std::string> selected;
    for (const auto& root : roots) {
        if (takesRollout(rollout, current, root))
            selected.insert(root);
    }
    return selected;
}

TEST(Rollout, TenPercentReachesAboutATenthOfTwoHundredRootsAndTheSameOnesEveryTime) {
    const auto roots = identities(200);
    const auto first = taking(rolloutOf(10), roots);
    // 20 expected; the binomial spread for 200 draws is about 4.
    EXPECT_GE(first.size(), 12u);
    // The bounds are 20 plus or minus 8, just under two standard deviations. As the identities are
    // fixed, the count can change with the placing rule but not from run to run.
    EXPECT_LE(first.size(), 28u);
    EXPECT_EQ(taking(rolloutOf(10), roots), first);
    for (const auto& root : roots)
        EXPECT_EQ(rolloutPlace(root, "2.0.0"), rolloutPlace(root, "2.0.0"));
}

TEST(Rollout, AWiderShareKeepsEveryRootItHadAndNinetyNineLeavesFew) {
    const auto roots = identities(200);
    std::set<std::string> before;
    // Must stay in ascending order, because each set is compared with the one for the smaller
    // share before it.
    for (unsigned percent : {1u, 10u, 25u, 50u, 75u, 99u}) {
        const auto now = taking(rolloutOf(percent), roots);
        for (const auto& root : before)
            EXPECT_TRUE(now.contains(root)) << percent << "% dropped " << root;
        EXPECT_GE(now.size(), before.size());
        before = now;
    }
    // before now holds the 99 percent set: about 198 of 200 are expected, and up to 10 may stay
    // out.
    EXPECT_GE(before.size(), 190u);
}

TEST(Rollout, EachBuildDrawsItsOwnRoots) {
    const auto roots = identities(200);
    Rollout other = rolloutOf(10);
    other.version = "3.0.0";
    EXPECT_NE(taking(other, roots), taking(rolloutOf(10), roots));
    for (const auto& root : roots)
        EXPECT_LT(rolloutPlace(root, "3.0.0"), kRolloutPlaces);
}

TEST(Rollout, WhoTakesTheBuild) {
    const std::string outside = [] {
        for (const auto& root : identities(200)) {
            // A place of 5000 or more counts as outside the 50 percent share used below. With a
            // smaller place the first row would expect the wrong answer.
            if (rolloutPlace(root, "2.0.0") >= 5000)
                return root;
        }
        return std::string();
    }();
    ASSERT_FALSE(outside.empty());
    struct Case {
        const char* name;
        bool halted;
        std::optional<std::string> current;
        bool takes;
    };
    // For a root outside the share, running the build itself or an earlier rollout's build means
    // yes, halted or not. Having no build means yes until the rollout is halted. An older build
    // that the rollout does not list, such as 0.9.0, means no.
    const std::vector<Case> cases = {
        {"a root outside the share stays", false, "1.0.0", false},
        {"a root without a build takes the newest", false, std::nullopt, true},
        {"a root that runs the build keeps it", false, "2.0.0", true},
        {"a root on a build of an earlier rollout follows", false, "1.5.0", true},
        {"a root on an older build outside the share gets the full release", false, "0.9.0", false},
        {"halted: a root without a build gets the full release", true, std::nullopt, false},
        {"halted: a root that took the build keeps it", true, "2.0.0", true},
        {"halted: a root on an earlier rollout's build follows", true, "1.5.0", true},
    };
    for (const auto& c : cases) {
        Rollout rollout = rolloutOf(50);
        rollout.halted = c.halted;
        rollout.earlier = {"1.5.0"};
        EXPECT_EQ(takesRollout(rollout, c.current, outside), c.takes) << c.name;
    }
    // Halted, even a root whose place lies inside the share stays where it is.
    Rollout halted = rolloutOf(99);
    halted.halted = true;
    EXPECT_TRUE(taking(halted, identities(200)).empty());
}

TEST(Rollout, ReadsWhatItWritesAndIgnoresWhatItCannotRead) {
    Rollout rollout = rolloutOf(10);
    rollout.halted = true;
    rollout.earlier = {"1.5.0", "1.6.0"};
    const auto body = nlohmann::json{{"version", "1.0.0"}, {kRolloutKey, rolloutJson(rollout)}};
    const auto read = parseRollout(body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, "2.0.0");
    EXPECT_EQ(read->percent, 10u);
    EXPECT_EQ(read->manifest, "signed manifest of 2.0.0");
    EXPECT_TRUE(read->halted);
    EXPECT_EQ(read->earlier, rollout.earlier);
    EXPECT_FALSE(parseRollout(nlohmann::json{{"version", "1.0.0"}}));

    const auto base = nlohmann::json(rolloutJson(rolloutOf(10)));
    const std::vector<std::pair<const char*, nlohmann::json>> unreadable = {
        {"percent 0", nlohmann::json{{"percent", 0}}},
        {"percent 100", nlohmann::json{{"percent", 100}}},
        {"percent as text", nlohmann::json{{"percent", "10"}}},
        {"version that is no folder name", nlohmann::json{{"version", "../x"}}},
        {"manifest that is no text", nlohmann::json{{"manifest", 5}}},
        {"earlier that is no list", nlohmann::json{{"earlier", "1.5.0"}}},
        {"halted that is no bool", nlohmann::json{{"halted", "yes"}}},
    };
    for (const auto& [name, change] : unreadable) {
        auto value = base;
        // Overwrites one member of a readable rollout and keeps the rest, so a refusal is due to
        // that member.
        value.update(change);
        EXPECT_FALSE(parseRollout(nlohmann::json{{kRolloutKey, value}})) << name;
    }
    EXPECT_FALSE(parseRollout(nlohmann::json{{kRolloutKey, "2.0.0"}}));
}

}  // namespace
}  // namespace tl::installer
