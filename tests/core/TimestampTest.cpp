/*
 * Checks that the core timestamp counts in nanoseconds, and that a test can pin its value and
 * frequency and later release them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"

namespace {

TEST(Timestamp, MonotonicNanoseconds) {
    vlscore_test::ScopedCoreState state;
    EXPECT_EQ(qoTimestampFreq(), 1000000000u);
    uint64_t a = qoTimestamp64();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t b = qoTimestamp64();
    // The sleep lasts at least 2 ms, or 2000000 ticks; the 10 s ceiling only catches a wrong unit.
    EXPECT_GE(b - a, 2000000u);
    EXPECT_LT(b - a, 10000000000u);
}

TEST(Timestamp, CanBeFixedForTests) {
    vlscore_test::ScopedCoreState state;
    vlscore_test::SetTimestamp(33333333, 33333333);
    EXPECT_EQ(qoTimestamp64(), 33333333u);
    EXPECT_EQ(qoTimestampFreq(), 33333333u);
    vlscore_test::ClearTimestamp();
    EXPECT_EQ(qoTimestampFreq(), 1000000000u);
}

}  // namespace
