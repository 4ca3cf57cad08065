/*
 * Implements a waitable event on a pthread mutex and condition variable, with the mutex guarding
 * the changing state. A manual-reset event stays set until reset and wakes every waiter; an
 * auto-reset one is cleared by the wait that succeeds, so two sets with nobody waiting release
 * just one wait.
 */
#include "qo/zor/osdep/Event.h"

#include <cerrno>
#include <new>

#include "qo/zor/osdep/OsLayer.h"

namespace qo::zor::osdep {

Event::Event(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset), m_signalled(initiallySet) {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throw std::bad_alloc();
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits are measured on this clock, so setting the wall clock does not stretch or cut
    // them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&m_mutex);
        throw std::bad_alloc();
    }
}

Event::~Event() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void Event::set() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    if (m_manualReset) {
        // Lets a waiter that blocked before this set succeed even if reset clears the flag before
        // it gets the mutex back.
        ++m_generation;
        pthread_cond_broadcast(&m_cond);
    } else {
        pthread_cond_signal(&m_cond);
    }
    pthread_mutex_unlock(&m_mutex);
}

void Event::reset() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

void Event::wait() { wait(k_WaitForever); }

bool Event::wait(uint32_t ticks) {
    const bool forever = ticks == k_WaitForever;
    timespec deadline{};
    // Fixed once before the loop, so a spurious wakeup does not restart the time-out.
    if (!forever && ticks != 0) deadline = oslayer::DeadlineAfter(ticks);

    pthread_mutex_lock(&m_mutex);
    const uint64_t generation = m_generation;
    bool got = m_signalled;
    const bool blocks = !got && ticks != 0;
    if (blocks) ++m_waiting;
    while (!got && ticks != 0) {
        const int rc = forever ? pthread_cond_wait(&m_cond, &m_mutex)
                               : pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        got = m_signalled || (m_manualReset && m_generation != generation);
        // Tested after got is updated, so a set that coincides with the time-out still counts.
        if (rc == ETIMEDOUT) break;
    }
    if (blocks) --m_waiting;
    if (got && !m_manualReset) m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return got;
}

uint32_t Event::waiting() const noexcept {
    pthread_mutex_lock(&m_mutex);
    const uint32_t n = m_waiting;
    pthread_mutex_unlock(&m_mutex);
    return n;
}

}  // namespace qo::zor::osdep
