// Recursive mutex of the OS layer, and the registry of mutexes shared by name
// within the process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "qo/zor/StringBase.h"

namespace qo::zor::osdep {

// The mutex itself: recursive for its holder; other threads queue. Owner and
// depth count the holder's recursion (and serve diagnostics).
class MutexImpl {
public:
    MutexImpl();
    ~MutexImpl();
    MutexImpl(const MutexImpl&) = delete;
    MutexImpl& operator=(const MutexImpl&) = delete;

    void acquire();
    // 0 on success; EPERM (and nothing changed) when the caller does not hold it.
    int release();
    bool tryAcquire();

    uint32_t owner() const noexcept { return m_owner.load(std::memory_order_relaxed); }
    uint32_t depth() const noexcept { return m_depth.load(std::memory_order_relaxed); }

private:
    void entered() noexcept;

    pthread_mutex_t m_mutex;
    std::atomic<uint32_t> m_owner{0};
    std::atomic<uint32_t> m_depth{0};
};

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void acquire() { m_impl->acquire(); }
    int release() { return m_impl->release(); }
    bool tryAcquire() { return m_impl->tryAcquire(); }

    // Standard lockable names, so std::lock_guard / std::unique_lock work.
    void lock() { acquire(); }
    void unlock() { release(); }
    bool try_lock() { return tryAcquire(); }

    MutexImpl* impl() const noexcept { return m_impl; }

private:
    MutexImpl* m_impl;
};

// Holds a Mutex for the life of a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& m) : m_mutex(m) { m_mutex.acquire(); }
    ~MutexLock() { m_mutex.release(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// ---- Named mutexes: recursive mutexes shared by name within the process ----
// Names compare without regard to case. A name exists from its first open
// to its last close; acquiring, releasing or looking up a name that is not
// open throws InvalidOperation, and closing one does nothing. A mutex stays
// alive while a call is using it, even if its name is closed meanwhile.

void OpenNamedMutex(const String& name);
void CloseNamedMutex(const String& name);
void AcquireNamedMutex(const String& name);
int ReleaseNamedMutex(const String& name);
bool TryAcquireNamedMutex(const String& name);
// The mutex of an open name (valid until the name's last close).
MutexImpl* GetNamedMutexImpl(const String& name);
// A second count per name, for users that share one name.
void IncrementNamedMutexCount(const String& name);
// True while the count is still above 0 (it never goes below 0).
bool DecrementNamedMutexCount(const String& name);
// Builds the registry; it is built once, on first use, whoever calls this.
void InitializeGlobalStaticsPointer();

}  // namespace qo::zor::osdep
