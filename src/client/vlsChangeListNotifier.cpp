#include "vlsChangeListNotifier.h"

#include "vls/vlsIds.h"

HRESULT CvlsChangeListNotifier::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IvlsChangeListNotifier) {
        AddRef();
        *object = static_cast<IvlsChangeListNotifier*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CvlsChangeListNotifier::AddRef() { return m_RefCount.increment(); }

ULONG CvlsChangeListNotifier::Release() {
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT CvlsChangeListNotifier::NotifyChanges(IvlsChangeList* changes) {
    // The guard is held across the call so that a detaching client waits
    // until its target is no longer in use. It is recursive: the target may
    // go (and detach) inside the call on this same thread.
    qo::zor::osdep::MutexLock hold(m_TargetGuard);
    if (!m_Target) return S_OK;
    return m_Target->NotifyChanges(changes);
}

void CvlsChangeListNotifier::Detach() {
    qo::zor::osdep::MutexLock hold(m_TargetGuard);
    m_Target = nullptr;
}
