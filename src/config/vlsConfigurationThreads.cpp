// The configuration's managed threads, and its side of the quantum lock.
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"
#include "vlsQuantumLock.h"

namespace {
constexpr char kSigAddManagedThread[] = "HRESULT CvlsCfgConfiguration::AddManagedThread(const qo::zor::osdep::ThreadID&)";
}

HRESULT CvlsCfgConfiguration::AddManagedThread(const qo::zor::osdep::ThreadID& thread) {
    return qo::zor::ReportingOutOfMemory(kSigAddManagedThread, [&] {
        qo::zor::osdep::MutexLock g(m_ManagedThreadMutex);
        if (qo::zor::TestHookFails(vls_config::kPtAddManagedThread)) throw std::bad_alloc();
        m_ManagedThreads.insert(thread);
        m_ManagedThreadCount = m_ManagedThreads.size();
        return S_OK;
    });
}

void CvlsCfgConfiguration::RemoveManagedThread(const qo::zor::osdep::ThreadID& thread) {
    qo::zor::osdep::MutexLock g(m_ManagedThreadMutex);
    m_ManagedThreads.erase(thread);
    m_ManagedThreadCount = m_ManagedThreads.size();
}

BOOL CvlsCfgConfiguration::IsManagedThread(const qo::zor::osdep::ThreadID& thread) {
    // No managed thread at all is the common case and needs no lock; a
    // thread added at this very moment is simply ordered after the question.
    if (m_ManagedThreadCount.load() == 0) return FALSE;
    qo::zor::osdep::MutexLock g(m_ManagedThreadMutex);
    return m_ManagedThreads.count(thread) ? TRUE : FALSE;
}

BOOL vlsQuantumLockIsManagedThread(CvlsCfgConfiguration* configuration, const qo::zor::osdep::ThreadID& thread) {
    return configuration->IsManagedThread(thread);
}

void vlsQuantumLockRevert(CvlsCfgConfiguration* configuration) {
    static_cast<void>(static_cast<IvlsConfiguration3*>(configuration)->Revert());
}

bool vlsQuantumLockIsBusy(CvlsCfgConfiguration* configuration) { return configuration->IsBusy(); }
