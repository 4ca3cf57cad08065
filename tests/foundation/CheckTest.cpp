// The invariant and defensive-branch checks: what each does in a checking
// build (sanitizer, TSan, fuzz, Debug) and in a release build (the plain one).
#include <gtest/gtest.h>

#include "qo/zor/Check.h"

namespace {

using qo::zor::kCheckingBuild;

// Counts how often a condition is evaluated.
struct Probe {
    int evaluated = 0;
    bool Is(bool value) {
        ++evaluated;
        return value;
    }
};

// A defensive branch in the system's form: the handled path answers an
// error code.
int Guarded(bool broken) {
    if (VLS_NEVER(broken)) return -1;
    return 1;
}

int GuardedAlways(bool holds) {
    if (!VLS_ALWAYS(holds)) return -1;
    return 1;
}

TEST(CheckDeathTest, BrokenInvariantAbortsInACheckingBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!kCheckingBuild) GTEST_SKIP() << "release build: invariants are not checked";
    EXPECT_DEATH(VLS_ASSERT(1 + 1 == 3), "VLS_ASSERT failed: 1 \\+ 1 == 3");
    EXPECT_DEATH(Guarded(true), "VLS_NEVER failed: broken");
    EXPECT_DEATH(GuardedAlways(false), "VLS_ALWAYS failed: holds");
}

TEST(CheckTest, ReleaseBuildTakesTheHandledPath) {
    if (kCheckingBuild) GTEST_SKIP() << "checking build: the branch aborts instead";
    EXPECT_EQ(Guarded(true), -1);
    EXPECT_EQ(GuardedAlways(false), -1);
}

TEST(CheckTest, ReleaseBuildDoesNotEvaluateAnAssertion) {
    Probe probe;
    VLS_ASSERT(probe.Is(true));
    EXPECT_EQ(probe.evaluated, kCheckingBuild ? 1 : 0);
}

TEST(CheckTest, DefensiveConditionsAreEvaluatedOnceInEveryBuild) {
    Probe probe;
    EXPECT_FALSE(VLS_NEVER(probe.Is(false)));
    EXPECT_TRUE(VLS_ALWAYS(probe.Is(true)));
    VLS_REQUIRE(probe.Is(true));
    EXPECT_EQ(probe.evaluated, 3);
    EXPECT_EQ(Guarded(false), 1);
    EXPECT_EQ(GuardedAlways(true), 1);
}

TEST(CheckDeathTest, BrokenPartnerPromiseEndsTheProcessInEveryBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const void* handedOut = nullptr;
    EXPECT_DEATH(VLS_REQUIRE(handedOut != nullptr), "VLS_REQUIRE failed: handedOut != nullptr");
}

}  // namespace
