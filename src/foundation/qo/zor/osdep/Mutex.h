// Recursive mutex of the OS layer, and the registry of mutexes shared by name
// within the process.
#pragma once


#include <atomic>
#include <cerrno>
#include <cstdint>

#include "qo/zor/StringBase.h"
#include "qo/zor/osdep/OsLayer.h"

namespace qo::zor::osdep {

// The mutex itself: recursive for its holder; other threads queue. Owner and
// depth count the holder's recursion (and serve diagnostics).
//
// The lock word is this class's own (0 free, 1 held, 2 held and maybe
// waited for), so the uncontended outermost hold and its release are one
// atomic operation each, inline, with no call into the thread library; only
// a contended hold or a release with waiters enters the kernel. After the
// exchange that frees the word a release touches nothing of the mutex but
// the word's address (the next holder may destroy it at once).
class MutexImpl {
public:
    MutexImpl() noexcept = default;
    ~MutexImpl() = default;
    MutexImpl(const MutexImpl&) = delete;
    MutexImpl& operator=(const MutexImpl&) = delete;

    void acquire() {
        const uint32_t me = oslayer::CurrentTaskId();
        if (m_owner.load(std::memory_order_relaxed) != me) {
            if (!tryLockWord()) acquireContended();
            m_owner.store(me, std::memory_order_relaxed);
        }
        entered();
    }
    // 0 on success; EPERM (and nothing changed) when the caller does not hold it.
    int release() noexcept {
        // Only the holder may touch the bookkeeping; a stray release changes nothing.
        if (owner() != oslayer::CurrentTaskId() || depth() == 0) return EPERM;
        const uint32_t left = depth() - 1;
        m_depth.store(left, std::memory_order_relaxed);
        if (left > 0) return 0;
        m_owner.store(0, std::memory_order_relaxed);
        unlockWord();
        return 0;
    }
    bool tryAcquire() noexcept {
        const uint32_t me = oslayer::CurrentTaskId();
        if (m_owner.load(std::memory_order_relaxed) != me) {
            if (!tryLockWord()) return false;
            m_owner.store(me, std::memory_order_relaxed);
        }
        entered();
        return true;
    }

    uint32_t owner() const noexcept { return m_owner.load(std::memory_order_relaxed); }
    uint32_t depth() const noexcept { return m_depth.load(std::memory_order_relaxed); }

private:
    // Only the holder writes owner and depth, so plain loads and stores do. A
    // thread reads its own id as owner only while it holds the mutex: it wrote
    // 0 there before its last unlock, and no other thread writes its id.
    void entered() noexcept {
        m_depth.store(m_depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    bool tryLockWord() noexcept {
        uint32_t free = 0;
        return m_word.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlockWord() noexcept {
        std::atomic<uint32_t>* word = &m_word;
        if (word->exchange(0, std::memory_order_release) == 2) WakeOne(word);
    }
    void acquireContended() noexcept;
    static void WakeOne(std::atomic<uint32_t>* word) noexcept;

    std::atomic<uint32_t> m_word{0};  // the futex word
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
