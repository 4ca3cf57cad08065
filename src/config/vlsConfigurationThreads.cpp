// The configuration's managed threads, and its side of the quantum lock.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsConfiguration.h"
#include "vlsQuantumLock.h"

namespace {
constexpr char kSigAddManagedThread[] = "HRESULT CvlsCfgConfiguration::AddManagedThread(const qo::zor::osdep::ThreadID&)";
}

HRESULT CvlsCfgConfiguration::AddManagedThread(const qo::zor::osdep::ThreadID& thread) {
    return qo::zor::ReportingOutOfMemory(kSigAddManagedThread, [&] {
        qo::zor::osdep::MutexLock g(m_ManagedThreadMutex);
        m_ManagedThreads.insert(thread);
        return S_OK;
    });
}

void CvlsCfgConfiguration::RemoveManagedThread(const qo::zor::osdep::ThreadID& thread) {
    qo::zor::osdep::MutexLock g(m_ManagedThreadMutex);
    m_ManagedThreads.erase(thread);
}

BOOL CvlsCfgConfiguration::IsManagedThread(const qo::zor::osdep::ThreadID& thread) {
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
