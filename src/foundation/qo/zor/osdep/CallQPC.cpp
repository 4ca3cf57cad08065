#include "qo/zor/osdep/CallQPC.h"

#include "vls/vlsCore.h"

namespace qo::zor::osdep {

CallQPC::CallQPC() : m_frequency(qoTimestampFreq()) {}

uint64_t CallQPC::now(uint32_t unit) const { return ToUnits(qoTimestamp64(), unit, m_frequency); }

uint64_t CallQPC::ToUnits(uint64_t ticks, uint32_t unit, uint64_t frequency) noexcept {
    __extension__ typedef unsigned __int128 u128;
    if (unit == 0 || frequency == 0) return 0;
    const uint32_t factor = 1000000000u / unit;
    // The 96-bit product divided in two steps: its upper 64 bits, then the
    // remainder joined with its lower 32 bits.
    const u128 product = u128(ticks) * factor;
    const u128 upper = product >> 32;
    const uint32_t lower = uint32_t(product);
    const u128 q1 = upper / frequency;
    const u128 r1 = upper % frequency;
    const u128 q2 = ((r1 << 32) | lower) / frequency;
    return uint64_t((q1 << 32) + q2);
}

}  // namespace qo::zor::osdep
