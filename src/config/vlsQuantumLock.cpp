#include "vlsQuantumLock.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vlsConfigPoints.h"

using qo::zor::osdep::ThreadID;

namespace {

constexpr HRESULT kOutsider = static_cast<HRESULT>(0x80040316);

constexpr char kSigQLock[] = "HRESULT CvlsQuantumLock::QLock()";
constexpr char kSigQUnlock[] = "HRESULT CvlsQuantumLock::QUnlock()";
constexpr char kSigCoOptLock[] = "void CvlsQuantumLock::CoOptLock()";
constexpr char kSigDisableCoOpt[] = "void CvlsQuantumLock::DisableCoOpt()";
constexpr char kSigEnableCoOpt[] = "void CvlsQuantumLock::EnableCoOpt()";
constexpr char kSigSetOutsider[] = "void CvlsQuantumLock::SetOutsider(const qo::zor::osdep::ThreadID&)";

const ThreadID s_NotAssignedThreadID{};

void Trace(char marker, const char* signature) { vlTracer0(marker, kTraceCall, signature).Trace(); }

}  // namespace

std::atomic<uint32_t> CvlsQuantumLock::s_SliceTicks{1000};

// The configuration's answers, from its own files.
class CvlsQuantumLock::ConfigurationHost final : public CvlsQuantumLockHost {
public:
    explicit ConfigurationHost(CvlsCfgConfiguration* configuration) noexcept : m_Configuration(configuration) {}
    BOOL IsManagedThread(const ThreadID& thread) override {
        return vlsQuantumLockIsManagedThread(m_Configuration, thread);
    }
    void RevertForCoOpt() override { vlsQuantumLockRevert(m_Configuration); }
    bool IsBusy() override { return vlsQuantumLockIsBusy(m_Configuration); }

private:
    CvlsCfgConfiguration* m_Configuration;
};

CvlsQuantumLock::CvlsQuantumLock(CvlsCfgConfiguration* configuration)
    : m_Configuration(configuration),
      m_ConfigurationHost(std::make_unique<ConfigurationHost>(configuration)),
      m_Host(m_ConfigurationHost.get()),
      m_Event(std::make_unique<qo::zor::osdep::Event>(true, true)) {}

CvlsQuantumLock::CvlsQuantumLock(CvlsQuantumLockHost& host)
    : m_Host(&host), m_Event(std::make_unique<qo::zor::osdep::Event>(true, true)) {}

CvlsQuantumLock::~CvlsQuantumLock() = default;

bool CvlsQuantumLock::IsOutsider(const ThreadID& thread) const noexcept {
    for (const ThreadID& t : m_Outsiders)
        if (t == thread) return true;
    return false;
}

void CvlsQuantumLock::TakeLocked(const ThreadID& self) {
    if (m_EventSet) {
        m_Event->reset();
        m_EventSet = false;
    }
    m_Owner = self;
}

void CvlsQuantumLock::ReleaseLocked() {
    m_Owner = s_NotAssignedThreadID;
    // Only a thread that waits needs the signal; every waiter is counted
    // under the state mutex before it lets go of it.
    if (m_Waiters != 0 && !m_EventSet) {
        m_Event->set();
        m_EventSet = true;
    }
}

HRESULT CvlsQuantumLock::QLock() {
    const ThreadID self = qo::zor::osdep::GetCurrentThreadID();
    Trace(kTraceEntry, kSigQLock);
    qo::zor::osdep::MutexLock state(m_StateMutex);
    if (!m_Host->IsManagedThread(self)) {
        if (IsOutsider(self)) {
            Trace(kTraceExit, kSigQLock);
            return kOutsider;
        }
        if (m_Owner != self) {
            while (m_Owner != s_NotAssignedThreadID) {
                ++m_Waiters;
                m_StateMutex.release();
                m_Event->wait();
                m_StateMutex.acquire();
                --m_Waiters;
            }
            TakeLocked(self);
        }
        ++m_Quanta;
    } else if (m_Owner == s_NotAssignedThreadID) {
        TakeLocked(self);
        m_Quanta = 0;
    } else if (m_Owner != self) {
        // Slices: each one that times out against a stalled owner spends a
        // quantum; when none is left the lock is co-opted. Whatever ended
        // the wait, the owner is looked at again here: a thread that took
        // the lock after the signal keeps it, and a lock freed after a
        // time-out is simply taken.
        for (;;) {
            ++m_Waiters;
            m_StateMutex.release();
            const bool signalled = m_Event->wait(s_SliceTicks.load());
            m_Slices.fetch_add(1);
            m_StateMutex.acquire();
            --m_Waiters;
            if (m_Owner == s_NotAssignedThreadID) {
                TakeLocked(self);
                break;
            }
            // Running work is never taken over; its end frees the lock.
            if (signalled || m_Host->IsBusy()) continue;
            const bool creditGone = m_Quanta == 0;
            if (!creditGone) --m_Quanta;
            if (creditGone && CoOptLock(self)) break;
        }
        m_Quanta = 0;
    }
    Trace(kTraceExit, kSigQLock);
    return S_OK;
}

HRESULT CvlsQuantumLock::QLockAndMark(std::atomic<bool>& busy, bool* previous) {
    HRESULT hr = QLock();
    if (FAILED(hr)) return hr;
    qo::zor::osdep::MutexLock state(m_StateMutex);
    if (m_Owner != qo::zor::osdep::GetCurrentThreadID()) return kOutsider;
    const bool was = busy.exchange(true);
    if (previous) *previous = was;
    return S_OK;
}

bool CvlsQuantumLock::CoOptLock(const ThreadID& self) {
    Trace(kTraceEntry, kSigCoOptLock);
    m_StateMutex.release();
    m_CoOptMutex.acquire();
    m_StateMutex.acquire();
    bool taken = true;
    const ThreadID previous = m_Owner;
    if (previous == s_NotAssignedThreadID) {
        TakeLocked(self);
    } else if (m_Host->IsBusy()) {
        // The owner began a unit of work while we waited for the co-op mutex.
        taken = false;
    } else {
        SetOutsider(previous);
        m_Host->RevertForCoOpt();
        TakeLocked(self);
    }
    m_CoOptMutex.release();
    Trace(kTraceExit, kSigCoOptLock);
    return taken;
}

HRESULT CvlsQuantumLock::QUnlock() {
    const ThreadID self = qo::zor::osdep::GetCurrentThreadID();
    Trace(kTraceEntry, kSigQUnlock);
    qo::zor::osdep::MutexLock state(m_StateMutex);
    if (!m_Host->IsManagedThread(self)) {
        if (IsOutsider(self)) return kOutsider;
        if (m_Owner == self) {
            m_Quanta = 0;
            ReleaseLocked();
        }
    } else {
        m_Outsiders.clear();
        ReleaseLocked();
    }
    Trace(kTraceExit, kSigQUnlock);
    return S_OK;
}

void CvlsQuantumLock::DisableCoOpt() {
    Trace(kTracePlain, kSigDisableCoOpt);
    m_CoOptMutex.acquire();
}

void CvlsQuantumLock::EnableCoOpt() {
    Trace(kTracePlain, kSigEnableCoOpt);
    m_CoOptMutex.release();
}

void CvlsQuantumLock::SetOutsider(const ThreadID& thread) {
    // Not recording the outsider only lets it be served again; the co-opt
    // itself goes on.
    try {
        if (qo::zor::TestHookFails(vls_config::kPtSetOutsider)) throw std::bad_alloc();
        m_Outsiders.push_back(thread);
    } catch (const std::bad_alloc&) {
        ReportFatalOutOfMemory(kSigSetOutsider);
    }
}

bool CvlsQuantumLock::IsOwnedByCurrentThread() {
    qo::zor::osdep::MutexLock state(m_StateMutex);
    return m_Owner == qo::zor::osdep::GetCurrentThreadID();
}

uint32_t CvlsQuantumLock::OwnerForTest() {
    qo::zor::osdep::MutexLock state(m_StateMutex);
    return m_Owner.value();
}

uint32_t CvlsQuantumLock::QuantaForTest() {
    qo::zor::osdep::MutexLock state(m_StateMutex);
    return m_Quanta;
}

// ---- CoOptGuard ------------------------------------------------------------

HRESULT CvlsQuantumLock::CoOptGuard::Lock() {
    CvlsQuantumLock& lock = *m_Lock;
    HRESULT hr = lock.QLock();
    if (FAILED(hr)) return hr;
    const ThreadID self = qo::zor::osdep::GetCurrentThreadID();
    if (lock.m_Host->IsManagedThread(self)) return S_OK;
    qo::zor::TestHookPoint(vls_config::kPtCoOptGuardLocked);
    lock.DisableCoOpt();
    m_HoldsCoOpt = true;
    qo::zor::osdep::MutexLock state(lock.m_StateMutex);
    if (lock.m_Owner != self) {
        // A co-opt took the lock between QLock and the hold: this thread is
        // now an outsider and must not forward its call.
        m_HoldsCoOpt = false;
        lock.EnableCoOpt();
        return kOutsider;
    }
    return S_OK;
}

CvlsQuantumLock::CoOptGuard::~CoOptGuard() {
    if (m_HoldsCoOpt) m_Lock->EnableCoOpt();
}
