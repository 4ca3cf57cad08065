// The thin layer between the foundation's OS objects and the host: ticks,
// sleeping, deadlines, thread ids and thread creation, with one test seam.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace qo::zor::osdep {

// One system clock tick is one millisecond; every wait of the OS layer is
// counted in ticks, and this value means "no time limit".
inline constexpr uint32_t k_TicksPerSecond = 1000;
inline constexpr uint32_t k_WaitForever = 0xFFFFFFFFu;

namespace oslayer {

// Sleeps for the given number of ticks (0 yields the processor).
void TaskDelay(uint32_t ticks);

// The CLOCK_MONOTONIC instant `ticks` from now, for timed condition waits.
timespec DeadlineAfter(uint32_t ticks);

namespace detail {
// The calling thread's id once asked for (0 before); gettid is a system call
// and mutexes ask on every acquire and release.
extern constinit thread_local uint32_t t_taskId;
uint32_t LookUpTaskId() noexcept;
}  // namespace detail

// Kernel id of the calling thread (never 0).
inline uint32_t CurrentTaskId() noexcept {
    const uint32_t id = detail::t_taskId;
    return id != 0 ? id : detail::LookUpTaskId();
}

// pthread_create, or the replacement a test installed.
int SpawnThread(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg);

}  // namespace oslayer

// Test seam of the OS layer: a test may replace the sleep (to observe or
// shorten tick delays) and thread creation (to make it fail). Passing null
// restores the real function. Not meant for production code.
namespace seam {
using DelayFunction = void (*)(uint32_t ticks);
using SpawnFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void SetDelayFunction(DelayFunction fn) noexcept;
void SetSpawnFunction(SpawnFunction fn) noexcept;
}  // namespace seam

}  // namespace qo::zor::osdep
