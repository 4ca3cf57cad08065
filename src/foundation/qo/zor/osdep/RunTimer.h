// The scoped timing trace of the upper layers: a block of work measured
// under a name, printed only when its source file's switch is on.
//
// A source file keeps the switch (-1 undecided, 0 off, 1 on) and the critical
// section that guards its first decision:
//
//   static std::atomic<int32_t> s_RunTimer{-1};
//   static Wendmark::CqoCS s_CS;
//   HRESULT Work() {
//       qo::zor::osdep::ScopedRunTimer timer("vlsin::Work", s_RunTimer, s_CS);
//       ...
//   }
//
// The first timer of the file settles an undecided switch to 0. Nothing in
// the system turns it on; a test may set it to 1, and each timer then prints
// one line "<name>: 1 X <us> = <us> us" to standard output when it ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "qo/zor/osdep/CallQPC.h"
#include "qo/zor/osdep/CqoCS.h"

namespace qo::zor::osdep {

// Settles an undecided switch (-1) to 0 inside the critical section and
// answers the switch.
int32_t DecideRunTimer(std::atomic<int32_t>& runTimer, Wendmark::CqoCS& cs) noexcept;

class ScopedRunTimer {
public:
    ScopedRunTimer(const char* name, std::atomic<int32_t>& runTimer, Wendmark::CqoCS& cs) noexcept;
    ~ScopedRunTimer();
    ScopedRunTimer(const ScopedRunTimer&) = delete;
    ScopedRunTimer& operator=(const ScopedRunTimer&) = delete;

private:
    const char* m_name;
    std::atomic<int32_t>& m_runTimer;
    Wendmark::CqoCS& m_cs;
    bool m_on;
    uint64_t m_start = 0;
};

}  // namespace qo::zor::osdep
