/*
 * Drives vlsTestHook, which is given a point's text and answers 0 unless something is armed for
 * it. Tests arm rules through the testing calls, pass points and compare the answers. Rules can
 * match one exact text, count the points that start with TestHookNT, or catch whatever is left,
 * and they are tried in a fixed order. Recording and counting are separate from the answers, so
 * points that answer 0 are seen too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

namespace vt = vlscore_test;

// The first two differ only in the final number, and kPlain differs from kNT1 only in its prefix.
// A loose match or a wrong NT test would therefore confuse them.
constexpr const char* kNT1 = "TestHookNT\"./source/Common/vlsChangeList\"353";
constexpr const char* kNT2 = "TestHookNT\"./source/Common/vlsChangeList\"360";
constexpr const char* kPlain = "TestHook\"./source/Common/vlsChangeList\"353";
constexpr const char* kNamed = "config3InvalidChecksumSet";

class TestHook : public ::testing::Test {
protected:
    vt::ScopedCoreState state_;
};

TEST_F(TestHook, UnarmedAnswersZeroEverywhere) {
    for (const char* p : {kNT1, kPlain, kNamed, ""}) EXPECT_EQ(vlsTestHook(p), 0) << p;
    EXPECT_EQ(vlsTestHook(nullptr), 0);
}

TEST_F(TestHook, FailPointMatchesExactTextOnly) {
    vt::FailPoint(kNT1);
    EXPECT_EQ(vlsTestHook(kNT1), 1);
    EXPECT_EQ(vlsTestHook(kNT1), 1) << "stays armed until reset";
    EXPECT_EQ(vlsTestHook(kNT2), 0);
    EXPECT_EQ(vlsTestHook("TestHookNT\"./source/Common/vlsChangeList\"35"), 0) << "no prefix match";
    vt::FailPoint(kNamed, 7);
    EXPECT_EQ(vlsTestHook(kNamed), 7);
    vt::ResetTestHook();
    EXPECT_EQ(vlsTestHook(kNT1), 0);
}

TEST_F(TestHook, NthCountsOnlyNTPointsAndFiresOnce) {
    vt::FailNthNTPoint(3);
    // Plain and named points do not count.
    const char* sequence[] = {kPlain, kNT1, kNamed, kNT2, kPlain, kNT1, kNT1};
    std::vector<int> answers;
    for (const char* p : sequence) answers.push_back(vlsTestHook(p));
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(vt::NTPointsSinceArmed(), 4u);
    vt::FailNthNTPoint(1);
    EXPECT_EQ(vlsTestHook(kNT2), 1);
    // Arming again restarts the count: 1, not 5.
    EXPECT_EQ(vt::NTPointsSinceArmed(), 1u);
}

TEST_F(TestHook, RuleOrder) {
    vt::SetTestHook([](const char*) { return 5; });
    vt::FailPoint(kNT1, 2);
    vt::OnPoint(kNT1, [](const char*) { return 3; });
    vt::FailNthNTPoint(1);
    EXPECT_EQ(vlsTestHook(kNT1), 3) << "a callback for the text comes first";
    vt::OnPoint(kNT1, nullptr);
    EXPECT_EQ(vlsTestHook(kNT1), 2) << "then a failure for the text";
    // Armed afresh so that the count starts here, whatever the two calls above did to it.
    vt::FailNthNTPoint(1);
    EXPECT_EQ(vlsTestHook(kNT2), 1) << "then the n-th NT point";
    // The n-th rule was used up by the call before, so this one falls through to the general hook.
    EXPECT_EQ(vlsTestHook(kNT2), 5) << "then the general hook";
    vt::SetTestHook(nullptr);
    EXPECT_EQ(vlsTestHook(kNT2), 0);
}

TEST_F(TestHook, CallbackSeesTextAndMayArmFromInside) {
    std::string seen;
    vt::OnPoint(kNamed, [&](const char* p) {
        seen = p;
        vt::FailPoint(kNT1);  // the hook's lock is not held during callbacks
        return 0;
    });
    EXPECT_EQ(vlsTestHook(kNamed), 0);
    EXPECT_EQ(seen, kNamed);
    // The failure armed inside the callback took effect, although the call that armed it answered
    // 0 itself.
    EXPECT_EQ(vlsTestHook(kNT1), 1);
}

TEST_F(TestHook, RecordsPointsInOrder) {
    vt::RecordPoints(true);
    for (const char* p : {kNT1, kPlain, kNamed, kNT2}) vlsTestHook(p);
    EXPECT_EQ(vt::PointsSeen(), (std::vector<std::string>{kNT1, kPlain, kNamed, kNT2}));
    EXPECT_EQ(vt::CountNTPointsSeen(), 2u);
    vt::ClearPointsSeen();
    EXPECT_TRUE(vt::PointsSeen().empty());
    vt::RecordPoints(false);
    // The list was just cleared and recording is off, so this point must leave no trace.
    vlsTestHook(kNT1);
    EXPECT_TRUE(vt::PointsSeen().empty());
}

TEST_F(TestHook, ExitAtPointEndsTheProcess) {
    // In this style the child process runs the test binary anew up to the death test, instead of
    // only forking, so it does not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vt::ExitAtPoint(kNamed, 42);
    EXPECT_EXIT(vlsTestHook(kNamed), ::testing::ExitedWithCode(42), "");
}

// Under concurrent calls the n-th NT point fails exactly once.
TEST_F(TestHook, NthPointFailsOnceAcrossThreads) {
    vt::FailNthNTPoint(500);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Counts nonzero answers rather than adding the values up, so the total is a number of
            // failures.
            for (int i = 0; i < 200; ++i) failures += vlsTestHook(kNT1) != 0;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 1);
    // 8 threads of 200 calls make 1600. Each one is counted, including those after the 500th has
    // failed.
    EXPECT_EQ(vt::NTPointsSinceArmed(), 1600u);
}

}  // namespace
