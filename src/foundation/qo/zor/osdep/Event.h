// In-process event with manual or automatic reset; waits count in ticks.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace qo::zor::osdep {

class Event {
public:
    Event(bool manualReset, bool initiallySet);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Manual: becomes signalled and releases every current waiter.
    // Automatic: lets exactly one wait pass; several sets without a waiter
    // count as one.
    void set();
    void reset();
    void wait();
    // True when signalled within `ticks`; k_WaitForever waits without limit.
    bool wait(uint32_t ticks);

    bool isManualReset() const noexcept { return m_manualReset; }
    // Threads blocked in wait() at this moment (diagnostics; lets a caller
    // know that a waiter is really inside before it sets).
    uint32_t waiting() const noexcept;

private:
    mutable pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    const bool m_manualReset;
    bool m_signalled;
    // Bumped by every manual set, so that a waiter released by a set is not
    // put back to sleep by a reset that follows before it runs.
    uint64_t m_generation = 0;
    uint32_t m_waiting = 0;
};

}  // namespace qo::zor::osdep
