/*
 * Times a scope under a switch shared by one source's timers: the constructor settles the switch
 * and reads the clock only if it is 1, and the destructor prints the elapsed microseconds.
 */
#include "qo/zor/osdep/RunTimer.h"

#include <cstdio>

namespace qo::zor::osdep {

int32_t DecideRunTimer(std::atomic<int32_t>& runTimer, Wendmark::CqoCS& cs) noexcept {
    if (runTimer.load() == -1) {
        const bool entered = cs.Lock(-1) != FALSE;
        int32_t undecided = -1;
        // Writes 0 only over -1, so a value stored in the meantime survives even if Lock failed.
        runTimer.compare_exchange_strong(undecided, 0);
        if (entered) cs.Unlock();
    }
    return runTimer.load();
}

ScopedRunTimer::ScopedRunTimer(const char* name, std::atomic<int32_t>& runTimer, Wendmark::CqoCS& cs) noexcept
    : m_name(name), m_runTimer(runTimer), m_cs(cs), m_on(DecideRunTimer(runTimer, cs) == 1) {
    if (m_on) m_start = CallQPC().now(CallQPC::k_MICRO);
}

ScopedRunTimer::~ScopedRunTimer() {
    // A timer begun while the switch was off has no start time, so it stays silent even if the
    // switch is 1 by now.
    if (!m_on || DecideRunTimer(m_runTimer, m_cs) != 1) return;
    const uint64_t elapsed = CallQPC().now(CallQPC::k_MICRO) - m_start;
    std::printf("%s: %d X %d = %.0lf us\n", m_name ? m_name : "", 1, static_cast<int>(elapsed),
                static_cast<double>(elapsed));
    std::fflush(stdout);
}

}  // namespace qo::zor::osdep
