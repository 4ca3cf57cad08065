/*
 * Learns which failure points an operation passes by recording one unarmed run, then repeats the
 * operation with one kept point armed at a time, and reports broken expectations as gtest failures
 * without ending the sweep. The point recorder, the armed number and the real-time log live in
 * vlscore_test and outlast a single run, so they are emptied or disarmed before the next stage
 * relies on them.
 */
#include "support/OomSweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/LockdownGuard.h"
#include "vls/vlsCoreTesting.h"

#if defined(__SANITIZE_ADDRESS__)
#define VLS_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested, because a preprocessor without __has_feature could not parse the call inside the same
// condition as the defined test.
#define VLS_HAVE_LSAN 1
#endif
#endif

#if VLS_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace support {

bool LeaksNow() {
#if VLS_HAVE_LSAN
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

size_t TakeOutOfMemoryReports() { return vlscore_test::TakeRtLog().size(); }

std::vector<std::string> SweepOutOfMemory(const std::function<HRESULT()>& op, const SweepOptions& options) {
    // A namespace of this process for the lockdown event, removed before and
    // after, and the core module's seams reset.
    support::LockdownGuard lockdown;

    if (options.warmUp) {
        (void)op();
        // Entries from the warm-up are dropped so that the empty-log check below judges the
        // recorded run alone.
        vlscore_test::TakeRtLog();
    }
    vlscore_test::RecordPoints(true);
    const HRESULT baseline = op();
    EXPECT_NE(E_OUTOFMEMORY, baseline) << "the unarmed run already fails";
    EXPECT_TRUE(vlscore_test::TakeRtLog().empty()) << "the unarmed run reported out of memory";
    std::vector<std::string> points;
    for (const std::string& p : vlscore_test::PointsSeen())
        if (p.rfind("TestHookNT", 0) == 0) points.push_back(p);
    std::vector<size_t> driven;
    // Points count from 1 and a skipped one keeps its number: with the second of three skipped,
    // driven holds 1 and 3.
    for (size_t i = 0; i < points.size(); ++i)
        if (!options.skip || !options.skip(points[i])) driven.push_back(i + 1);
    vlscore_test::RecordPoints(false);
    vlscore_test::ClearPointsSeen();

    for (size_t i : driven) {
        SCOPED_TRACE("failing point " + std::to_string(i) + ": " + points[i - 1]);
        vlscore_test::FailNthNTPoint(i);
        const HRESULT hr = op();
        // Zero disarms the hook before the checks, so that after() runs without an injected
        // failure.
        vlscore_test::FailNthNTPoint(0);
        EXPECT_EQ(options.expected, hr);
        if (!options.expectReport) {
            EXPECT_FALSE(support::LockdownGuard::IsSet()) << "the lockdown event is not signalled";
            support::LockdownGuard::Remove();
            EXPECT_TRUE(vlscore_test::TakeRtLog().empty()) << "no out-of-memory report";
            if (options.after) options.after();
            EXPECT_FALSE(LeaksNow()) << "blocks leaked";
            continue;
        }
        EXPECT_TRUE(support::LockdownGuard::IsSet()) << "the lockdown event is signalled";
        // Removed within this pass, or the next one could find the event still set by this
        // failure.
        support::LockdownGuard::Remove();
        const auto log = vlscore_test::TakeRtLog();
        EXPECT_EQ(1u, log.size()) << "out-of-memory reports";
        for (const auto& e : log) {
            EXPECT_EQ(E_OUTOFMEMORY, e.code);
            EXPECT_EQ("Fatal error: Out of memory", e.text);
            if (!options.signatures.empty()) {
                EXPECT_NE(options.signatures.end(),
                          std::find(options.signatures.begin(), options.signatures.end(), e.where))
                    << "signature " << e.where;
            }
        }
        if (options.after) options.after();
        EXPECT_FALSE(LeaksNow()) << "blocks leaked";
    }
    std::vector<std::string> result;
    for (size_t i : driven) result.push_back(points[i - 1]);
    return result;
}

}  // namespace support
