// The configuration's transaction lock: one owner GUID at a time, callers
// that find it held wait first come, first served.
//
// Invariants (under m_TransactionLockMutex):
//  - m_TransactionLockOwner is GUID_NULL exactly while the lock is free;
//  - every queued waiter is a thread blocked in (or about to enter) the wait
//    of its own automatic event, queued once; a release pops the front and
//    sets it, so a set always finds its waiter (an automatic event keeps one
//    set for a wait that has not begun yet: no lost wake-up);
//  - a woken waiter checks again and, when a newcomer took the lock in the
//    meantime, queues itself at the back.
// The mutex is never held while waiting or while the managed threads change.
#include <memory>
#include <mutex>

#include "qo/zor/osdep/Event.h"
#include "qo/zor/osdep/Thread.h"
#include "vls/vlsIds.h"
#include "vlsConfigErrors.h"
#include "vlsConfiguration.h"

namespace {
constexpr char kSigGetTransactionLock[] = "virtual HRESULT CvlsCfgConfiguration::GetTransactionLock(vlsID)";
}

HRESULT CvlsCfgConfiguration::GetTransactionLock(vlsID owner) {
    // A null owner would leave the lock looking free and bypass the exclusion.
    if (owner == GUID_NULL) return E_INVALIDARG;
    return vls_config::Guarded(kSigGetTransactionLock, [&] {
        {
            // Made only when the caller has to wait: the free lock and the
            // caller's own lock are the hot path of every client write.
            // Declared before the guard, so the mutex is given up first on
            // every way out, an exception included.
            std::unique_ptr<qo::zor::osdep::Event> waiter;
            std::unique_lock<qo::zor::osdep::Mutex> guard(m_TransactionLockMutex);
            while (!(m_TransactionLockOwner == owner || m_TransactionLockOwner == GUID_NULL)) {
                if (!waiter) waiter = std::make_unique<qo::zor::osdep::Event>(false, false);
                m_TransactionLockWaiters.push_back(waiter.get());
                guard.unlock();
                waiter->wait();
                guard.lock();
            }
            m_TransactionLockOwner = owner;
        }
        // An out-of-memory failure here is reported by AddManagedThread and
        // does not undo the lock.
        static_cast<void>(AddManagedThread(qo::zor::osdep::GetCurrentThreadID()));
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::ReleaseTransactionLock(vlsID owner) {
    if (owner == GUID_NULL) return E_INVALIDARG;
    {
        qo::zor::osdep::MutexLock guard(m_TransactionLockMutex);
        // Only the owner frees the lock: anyone else would end another
        // client's transaction half-way.
        if (!(m_TransactionLockOwner == owner)) return S_FALSE;
        m_TransactionLockOwner = GUID_NULL;
        if (!m_TransactionLockWaiters.empty()) {
            m_TransactionLockWaiters.front()->set();
            m_TransactionLockWaiters.pop_front();
        }
    }
    RemoveManagedThread(qo::zor::osdep::GetCurrentThreadID());
    return S_OK;
}

vlsID CvlsCfgConfiguration::TransactionLockOwner() {
    qo::zor::osdep::MutexLock guard(m_TransactionLockMutex);
    return m_TransactionLockOwner;
}

size_t CvlsCfgConfiguration::TransactionLockWaiters() {
    qo::zor::osdep::MutexLock guard(m_TransactionLockMutex);
    return m_TransactionLockWaiters.size();
}
