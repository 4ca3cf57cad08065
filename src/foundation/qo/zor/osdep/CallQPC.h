// High-resolution interval clock over the core module's free-running
// timestamp counter, for timing traces.
#pragma once

#include <cstdint>

namespace qo::zor::osdep {

class CallQPC {
public:
    static constexpr uint32_t k_MICRO = 1000;

    CallQPC();
    // The counter in units of `unit` nanoseconds: 1 gives nanoseconds,
    // k_MICRO microseconds, 10^6 milliseconds, 10^9 seconds.
    uint64_t now(uint32_t unit) const;

    uint64_t frequency() const noexcept { return m_frequency; }

    // floor(ticks * (10^9 / unit) / frequency), modulo 2^64; 0 for a zero
    // unit or frequency.
    static uint64_t ToUnits(uint64_t ticks, uint32_t unit, uint64_t frequency) noexcept;

private:
    uint64_t m_frequency;
};

}  // namespace qo::zor::osdep
