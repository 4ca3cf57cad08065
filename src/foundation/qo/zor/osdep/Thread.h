// Threads of the OS layer: a base class whose subclass implements proc(),
// thread identities and sleeping in ticks.
#pragma once

#include <cstdint>

#include "qo/zor/StringBase.h"

// When non-zero, threads are asked for without stack filling (recorded in
// the spawn options; the host has no such option).
extern "C" uint32_t qo_zor_osdep_Thread_DisableStackProfiling;

namespace qo::zor::osdep {

// Identity of a thread: its kernel thread id; 0 means no thread.
class ThreadID {
public:
    ThreadID() noexcept = default;
    explicit ThreadID(uint32_t id) noexcept : m_id(id) {}
    bool operator==(const ThreadID& other) const noexcept { return m_id == other.m_id; }
    bool operator!=(const ThreadID& other) const noexcept { return m_id != other.m_id; }
    uint32_t value() const noexcept { return m_id; }

private:
    uint32_t m_id = 0;
};

ThreadID GetCurrentThreadID() noexcept;
// Hexadecimal, upper case, no prefix.
String& ThreadIDToString(String& out, const ThreadID& id);
// Sleeps for `ticks` system clock ticks (1 ms each); 0 yields.
void Sleep(uint32_t ticks);

class Thread {
public:
    static constexpr uint32_t k_MinStackSize = 32768;
    static constexpr uint32_t k_OptFloatingPoint = 0x01000000;
    static constexpr uint32_t k_OptNoStackFill = 0x00000100;

    Thread() noexcept;
    // Joins a thread that was started and not cleaned up, so that the task
    // never outlives the object (subclasses still call cleanup() first,
    // after making proc() return).
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts proc() on a new thread. A null name generates "tQoZor<n>",
    // skipping names of live threads; stackSize 0 takes the caller's stack
    // size; at least k_MinStackSize. Throws PosixError on failure, leaving
    // the object as if never started.
    void start(const char* name, uint32_t stackSize);
    // Waits until proc() has returned; any number of threads may join.
    void join();
    // join(), then frees the thread's resources.
    void cleanup();

    ThreadID getThreadID() const noexcept { return ThreadID(m_taskId); }
    bool isRunning() const noexcept { return m_running; }
    bool isFinished() const noexcept;
    // What proc() returned; meaningful once join() has returned.
    int32_t exitValue() const noexcept;

    // What the thread was asked for (name, stack, options, priority).
    const char* threadName() const noexcept;
    uint32_t spawnStackSize() const noexcept;
    uint32_t spawnOptions() const noexcept;
    int32_t spawnPriority() const noexcept { return m_priorities[4]; }

protected:
    virtual int32_t proc() = 0;

private:
    struct Control;
    static void* thread_func(void* self);

    uint32_t m_taskId = 0;
    Control* m_control = nullptr;
    bool m_running = false;
    int32_t m_exitValue = 0;
    int32_t m_priorities[8] = {255, 200, 110, 105, 100, 90, 80, 6};
    uint32_t m_reserved = 0;
};

}  // namespace qo::zor::osdep
