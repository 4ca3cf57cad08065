/*
 * Implements tick sleeps, deadlines, cached thread ids and thread creation. TaskDelay and
 * SpawnThread load a replaceable function pointer on each call and use the real operation when it
 * is null, so a replacement affects later calls at once. The release stores in the setters pair
 * with the acquire loads here.
 */
#include "qo/zor/osdep/OsLayer.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qo::zor::osdep {
namespace {

std::atomic<seam::DelayFunction> g_delay{nullptr};
std::atomic<seam::SpawnFunction> g_spawn{nullptr};

void RealDelay(uint32_t ticks) {
    if (ticks == 0) {
        sched_yield();
        return;
    }
    timespec until = oslayer::DeadlineAfter(ticks);
    // Absolute deadline, so a signal does not stretch the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

namespace oslayer {

void TaskDelay(uint32_t ticks) {
    seam::DelayFunction fn = g_delay.load(std::memory_order_acquire);
    if (fn)
        fn(ticks);
    else
        RealDelay(ticks);
}

timespec DeadlineAfter(uint32_t ticks) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Just the part below one second, so the sum needs at most one carry: 2500 ticks add 2 s and
    // 500000000 ns, and from 700000000 ns that gives 1200000000, carried to 200000000 and a third
    // second.
    const uint64_t ns = uint64_t(ticks % k_TicksPerSecond) * (1000000000u / k_TicksPerSecond);
    now.tv_sec += time_t(ticks / k_TicksPerSecond);
    now.tv_nsec += long(ns);
    if (now.tv_nsec >= 1000000000L) {
        now.tv_nsec -= 1000000000L;
        now.tv_sec += 1;
    }
    return now;
}

namespace detail {
constinit thread_local uint32_t t_taskId = 0;
}  // namespace detail

namespace {
void ForgetTaskIdInChild() { detail::t_taskId = 0; }
}  // namespace

// Registers the fork handler once per process, before the first id is cached. Without it a child
// would keep the parent's id and could pass as the owner of a mutex the parent thread held.
uint32_t detail::LookUpTaskId() noexcept {
    // A forked child starts with its parent's cache: clear it there.
    static const int registered = pthread_atfork(nullptr, nullptr, &ForgetTaskIdInChild);
    (void)registered;
    t_taskId = uint32_t(gettid());
    return t_taskId;
}

int SpawnThread(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    seam::SpawnFunction fn = g_spawn.load(std::memory_order_acquire);
    return fn ? fn(thread, attr, entry, arg) : pthread_create(thread, attr, entry, arg);
}

}  // namespace oslayer

namespace seam {
void SetDelayFunction(DelayFunction fn) noexcept { g_delay.store(fn, std::memory_order_release); }
void SetSpawnFunction(SpawnFunction fn) noexcept { g_spawn.store(fn, std::memory_order_release); }
}  // namespace seam

}  // namespace qo::zor::osdep
