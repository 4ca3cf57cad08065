// Observers and change-list notifiers: the storage's side of the observer
// manager, which delivers on its own events thread.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;

namespace {

using Guard = std::lock_guard<qo::zor::osdep::Mutex>;

}  // namespace

HRESULT CvlsNeoStorage::CreateObserverManager(const char* point, const char* signature) {
    Guard lock(m_Mutex);
    if (m_pObserverManager) return S_OK;
    return qo::zor::NewOrReport(m_pObserverManager, point, signature, m_bSecondaryStorage);
}

namespace {

// The manager once made; it lives as long as the storage.
CvlsObserverManager* ManagerOf(qo::zor::osdep::Mutex& mutex, CvlsObserverManager* const& manager) {
    Guard lock(mutex);
    return manager;
}

void WaitAndDelete(CvlsObserverManager::XMonitor* monitor) {
    if (!monitor) return;
    monitor->WaitForCompletion(false);
    delete monitor;
}

}  // namespace

HRESULT CvlsNeoStorage::AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) {
    HRESULT hr = CreateObserverManager(kPtObserverManager, kSigAddObserver);
    if (FAILED(hr)) return hr;
    CvlsObserverManager::XMonitor* monitor = nullptr;
    hr = ManagerOf(m_Mutex, m_pObserverManager)->AddObserver(events, scope, observer, &monitor);
    WaitAndDelete(monitor);
    return hr == E_OUTOFMEMORY ? hr : S_OK;
}

HRESULT CvlsNeoStorage::AddNotifier(IvlsChangeListNotifier* notifier) {
    HRESULT hr = CreateObserverManager(kPtObserverManager, kSigAddNotifier);
    if (FAILED(hr)) return hr;
    CvlsObserverManager::XMonitor* monitor = nullptr;
    hr = ManagerOf(m_Mutex, m_pObserverManager)->AddNotifier(notifier, &monitor);
    WaitAndDelete(monitor);
    // A refused registration (from a delivery on the events thread) took no
    // reference: the caller must not count the notifier as registered.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CvlsNeoStorage::RemoveObserver(IvlsStorageObserver* observer) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    if (!manager) return S_OK;
    CvlsObserverManager::XMonitor* monitor = nullptr;
    HRESULT hr = manager->RemoveObserver(observer, &monitor, true);
    WaitAndDelete(monitor);
    return hr;
}

HRESULT CvlsNeoStorage::RemoveNotifier(IvlsChangeListNotifier* notifier) {
    // Removals run one at a time, so the one pending slot is enough; the
    // waits run without m_Mutex, which the delivery being waited for needs to
    // reach the manager.
    Guard removal(m_RemovalMutex);
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    if (!manager) return S_OK;
    if (m_pNotifierMonitor) {
        if (!m_pNotifierMonitor->WaitForCompletion(true)) return S_FALSE;
        delete m_pNotifierMonitor;
        m_pNotifierMonitor = nullptr;
        IvlsChangeListNotifier* done = m_pPendingNotifier;
        m_pPendingNotifier = nullptr;
        if (done == notifier) return S_OK;
    }
    CvlsObserverManager::XMonitor* monitor = nullptr;
    // A refusal (E_FAIL on the events thread, E_OUTOFMEMORY) leaves the
    // notifier registered: the caller must not take it as removed.
    const HRESULT hr = manager->RemoveNotifier(notifier, &monitor);
    if (FAILED(hr)) return hr;
    if (!monitor) return S_OK;
    if (monitor->WaitForCompletion(true)) {
        delete monitor;
        return S_OK;
    }
    m_pNotifierMonitor = monitor;
    m_pPendingNotifier = notifier;
    return S_FALSE;
}

void CvlsNeoStorage::EndOfProcess() noexcept {
    // A delivery that does not end within this bound (an observer that
    // blocks) keeps the journal: the next start recovers it as before.
    constexpr uint32_t kDeliveryBoundTicks = 5000;
    bool stopped = true;
    if (CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager))
        stopped = manager->StopDeliveries(kDeliveryBoundTicks);
    if (!stopped) {
        Trace(0x1, "CvlsNeoStorage::EndOfProcess - a delivery did not end; the database is left open");
        return;
    }
    try {
        static_cast<void>(ReleaseDatabase());
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception close");
    }
}

HRESULT CvlsNeoStorage::QueueChanges(IvlsChangeList* changes) {
    if (!changes) return E_POINTER;
    DBGuardLock lock;
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    changes->Lock(TRUE);
    HRESULT hr = S_OK;
    if (manager && changes->IsDirty() == S_OK) {
        hr = manager->QueueChanges(changes, nullptr);
        if (SUCCEEDED(hr)) hr = manager->QueueChanges(changes, static_cast<IvlsChangeNotify*>(this));
    }
    changes->Lock(FALSE);
    return hr;
}

HRESULT CvlsNeoStorage::NotifyBeginChange(vlsID group) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    return manager ? manager->NotifyBeginChange(group) : S_OK;
}

HRESULT CvlsNeoStorage::NotifyEndChange(vlsID group) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    return manager ? manager->NotifyEndChange(group) : S_OK;
}

HRESULT CvlsNeoStorage::NotifyAddObjectChange(IvlsObject* object) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    return manager ? manager->NotifyAddObjectChange(static_cast<IvlsStorage*>(this), object) : S_OK;
}

HRESULT CvlsNeoStorage::NotifyRemoveObjectChange(IvlsObject* object) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    return manager ? manager->NotifyRemoveObjectChange(static_cast<IvlsStorage*>(this), object) : S_OK;
}

HRESULT CvlsNeoStorage::NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                                 const vlsValue*) {
    CvlsObserverManager* manager = ManagerOf(m_Mutex, m_pObserverManager);
    return manager ? manager->NotifyModifyObjectChange(static_cast<IvlsStorage*>(this), object, count, ids) : S_OK;
}
