// The free-running timestamp counter: CLOCK_MONOTONIC in nanoseconds.
#include <time.h>

#include <atomic>
#include <mutex>

#include "vls/vlsCore.h"
#include "vls/vlsCoreTesting.h"
#include "vlsCoreInternal.h"

namespace {

constexpr uint32_t kFrequency = 1000000000u;

std::atomic<bool> g_fixed{false};
std::atomic<uint64_t> g_ticks{0};
std::atomic<uint32_t> g_frequency{kFrequency};

}  // namespace

// The seconds are widened before the multiplication, so it runs in 64 bits: 5 s and 20 ns give
// 5000000020.
VLS_EXTERN_C uint64_t qoTimestamp64(void) {
    if (g_fixed.load(std::memory_order_acquire)) return g_ticks.load(std::memory_order_relaxed);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

VLS_EXTERN_C uint32_t qoTimestampFreq(void) {
    if (g_fixed.load(std::memory_order_acquire)) return g_frequency.load(std::memory_order_relaxed);
    return kFrequency;
}

namespace vlscore_test {

void SetTimestamp(uint64_t ticks, uint32_t frequency) {
    g_ticks.store(ticks, std::memory_order_relaxed);
    g_frequency.store(frequency, std::memory_order_relaxed);
    // Stored last with release order, so a reader whose acquire load sees true also sees the ticks
    // and frequency stored above.
    g_fixed.store(true, std::memory_order_release);
}

// The old ticks and frequency stay behind but are not read while g_fixed is false.
void ClearTimestamp() { g_fixed.store(false, std::memory_order_release); }

void ResetTimestampState() { ClearTimestamp(); }

// No lock spans the sequence, so another thread may see some parts reset and others not yet.
void ResetCoreState() {
    ResetTestHook();
    ResetRtLogState();
    ResetTraceState();
    ResetGuidState();
    ResetTimestampState();
    ResetRegistrarState();
}

}  // namespace vlscore_test
