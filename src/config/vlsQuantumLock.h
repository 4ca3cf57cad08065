// The quantum lock: serialises units of work on the configuration that span
// several calls (a commit, an import, a resource-expert run, or a locked
// facade call that keeps the lock until its Commit or Revert).
//
// Two kinds of thread:
//  - a managed thread (one that holds the configuration's transaction lock)
//    waits in slices; each slice spends one quantum of the owner's credit,
//    and once the credit is gone it co-opts the lock: the owner becomes an
//    outsider and the configuration's uncommitted changes are reverted;
//  - any other thread waits without limit, keeps the lock once it has it,
//    and earns one quantum for each QLock.
// An outsider is refused (0x80040316) until a managed thread next unlocks.
//
// Invariants (all under m_StateMutex):
//  - m_Event is set only while the lock is free (m_Owner is
//    s_NotAssignedThreadID); a release sets it when some thread waits, and
//    every waiter is counted in m_Waiters before it lets go of the state
//    mutex, so no waiter misses the release it waits for;
//  - a waiter never holds m_StateMutex or m_CoOptMutex while it waits, so an
//    owner can always get back in to release;
//  - the lock is never taken over while the host reports work in progress
//    (a commit, cascade, run or import): waiters keep waiting in slices.
// Lock order: m_CoOptMutex before m_StateMutex; the host's own mutexes are
// taken inside either and never held while taking them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qo/zor/Vector.h"
#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/Thread.h"
#include "vls/vlsCom.h"

class CvlsCfgConfiguration;

// What the lock asks of the object it serves.
class CvlsQuantumLockHost {
public:
    virtual BOOL IsManagedThread(const qo::zor::osdep::ThreadID& thread) = 0;
    // Discards the uncommitted changes of a co-opted owner (result ignored).
    virtual void RevertForCoOpt() = 0;
    // True while a commit, cascade, run or import is under way.
    virtual bool IsBusy() = 0;

protected:
    ~CvlsQuantumLockHost() = default;
};

// The configuration's side of the host, in the configuration's files.
BOOL vlsQuantumLockIsManagedThread(CvlsCfgConfiguration* configuration, const qo::zor::osdep::ThreadID& thread);
void vlsQuantumLockRevert(CvlsCfgConfiguration* configuration);
bool vlsQuantumLockIsBusy(CvlsCfgConfiguration* configuration);

class CvlsQuantumLock {
public:
    // The lock of a configuration. Allocation failures propagate.
    explicit CvlsQuantumLock(CvlsCfgConfiguration* configuration);
    // A lock over another host (tests).
    explicit CvlsQuantumLock(CvlsQuantumLockHost& host);
    ~CvlsQuantumLock();
    CvlsQuantumLock(const CvlsQuantumLock&) = delete;
    CvlsQuantumLock& operator=(const CvlsQuantumLock&) = delete;

    // S_OK, or 0x80040316 when a non-managed caller is an outsider.
    HRESULT QLock();
    // QLock, then `busy` is set while the caller still owns the lock, so that
    // no co-opt can land between taking the lock and marking the work. A
    // caller that lost the lock meanwhile gets 0x80040316 and owns nothing.
    // `previous` (when given) receives the flag's value before, so that a
    // nested unit of work restores it instead of clearing it.
    HRESULT QLockAndMark(std::atomic<bool>& busy, bool* previous = nullptr);
    // S_OK, or 0x80040316 when a non-managed caller is an outsider.
    HRESULT QUnlock();
    void DisableCoOpt();
    void EnableCoOpt();

    // True when the calling thread owns the lock now.
    bool IsOwnedByCurrentThread();

    CvlsCfgConfiguration* Configuration() const noexcept { return m_Configuration; }

    // Slice length in system clock ticks (1000 unless a test shortens it).
    static std::atomic<uint32_t> s_SliceTicks;
    // Waiting slices that ended, over the life of the lock (tests).
    uint64_t SlicesWaited() const noexcept { return m_Slices.load(); }
    // Owner and quanta as they stand (tests).
    uint32_t OwnerForTest();
    uint32_t QuantaForTest();
    uint32_t WaitersForTest() const noexcept { return m_Event->waiting(); }

    // Placed around each locked facade call:
    //
    //   CvlsQuantumLock::CoOptGuard guard(*lock);
    //   HRESULT hr = guard.Lock();          // QLock, then the co-op hold
    //   if (FAILED(hr)) return hr;
    //   ... forward the call ...
    //
    // A non-managed thread holds the co-op mutex only after it owns the lock,
    // never while it waits for it; the destructor releases exactly what Lock
    // took.
    class CoOptGuard {
    public:
        explicit CoOptGuard(CvlsQuantumLock& lock) noexcept : m_Lock(&lock) {}
        ~CoOptGuard();
        CoOptGuard(const CoOptGuard&) = delete;
        CoOptGuard& operator=(const CoOptGuard&) = delete;

        // S_OK, or 0x80040316 when the caller is (or became) an outsider.
        HRESULT Lock();

    private:
        CvlsQuantumLock* m_Lock;
        bool m_HoldsCoOpt = false;
    };

private:
    class ConfigurationHost;

    bool IsOutsider(const qo::zor::osdep::ThreadID& thread) const noexcept;
    // Entered and left with the state mutex held. False when the lock could
    // not be taken over (work began meanwhile): the caller keeps waiting.
    bool CoOptLock(const qo::zor::osdep::ThreadID& self);
    void SetOutsider(const qo::zor::osdep::ThreadID& thread);
    void TakeLocked(const qo::zor::osdep::ThreadID& self);
    void ReleaseLocked();

    CvlsCfgConfiguration* m_Configuration = nullptr;  // not owned: it owns the lock
    std::unique_ptr<ConfigurationHost> m_ConfigurationHost;
    CvlsQuantumLockHost* m_Host;
    qo::zor::osdep::ThreadID m_Owner;
    std::unique_ptr<qo::zor::osdep::Event> m_Event;
    uint32_t m_Quanta = 0;
    qo::zor::osdep::Mutex m_StateMutex;
    qo::zor::Vector<qo::zor::osdep::ThreadID> m_Outsiders;
    qo::zor::osdep::Mutex m_CoOptMutex;
    std::atomic<uint64_t> m_Slices{0};
    uint32_t m_Waiters = 0;   // threads waiting on m_Event
    bool m_EventSet = true;   // the event is made signalled
};
