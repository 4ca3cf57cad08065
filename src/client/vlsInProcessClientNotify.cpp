// The in-process client's observers and change notifications: the notifier
// registered with the inner configuration, the client's own observer
// manager, and the replay of committed change lists as client objects.
//
// Lifetime. A queued change list holds a reference on the client (the
// manager keeps its target), so the client is never destroyed while a list
// for it waits or is being replayed, except by the last reference that the
// replay itself drops, on the manager's own events thread. The manager then
// stops without waiting for that thread (it is the caller), and nothing
// else in the destructor waits for it either.
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsIds.h"
#include "vlsChangeListNotifier.h"
#include "vlsConfigPoints.h"
#include "vlsInProcessClientCfg.h"
#include "vlsInProcessClientObject.h"
#include "vlsInProcessClientOps.h"
#include "vlsObserverManager.h"

using vls_client::Checked;
using vls_client::Held;
using vls_client::In;
using vls_client::Record;
using vls_client::Traced;

namespace {

#define VLS_SIG(name, params) "virtual HRESULT CvlsInProcessClientCfg::" name "(" params ")"
constexpr char kSigAddObserver[] = VLS_SIG("AddObserver", "u32, vlsID, IvlsStorageObserver*");
constexpr char kSigRemoveObserver[] = VLS_SIG("RemoveObserver", "IvlsStorageObserver*");
constexpr char kSigNotifyBeginChange[] = VLS_SIG("NotifyBeginChange", "vlsID");
constexpr char kSigNotifyAddObjectChange[] = VLS_SIG("NotifyAddObjectChange", "IvlsObject*");
constexpr char kSigNotifyRemoveObjectChange[] = VLS_SIG("NotifyRemoveObjectChange", "IvlsObject*");
constexpr char kSigNotifyModifyObjectChange[] =
    VLS_SIG("NotifyModifyObjectChange", "IvlsObject*, u32, const vlsAttributeID*, const vlsValue*");
constexpr char kSigNotifyEndChange[] = VLS_SIG("NotifyEndChange", "vlsID");
constexpr char kSigNotifyChanges[] = VLS_SIG("NotifyChanges", "IvlsChangeList*");
#undef VLS_SIG

// Waits for the events thread to carry out a registration or removal.
void Await(CvlsObserverManager::XMonitor* monitor) {
    if (!monitor) return;
    static_cast<void>(monitor->WaitForCompletion(false));
    delete monitor;
}

}  // namespace

// ---- the notifier, made and registered by the constructor --------------------

bool CvlsInProcessClientCfg::TryAddRef() {
    if (!m_ReleaseGuard) return false;
    // Under the guard that Release holds around its decision, so a client
    // whose count has reached 0 is never brought back.
    qo::zor::osdep::MutexLock hold(*m_ReleaseGuard);
    if (m_RefCount.get() <= 0) return false;
    m_RefCount.increment();
    return true;
}

HRESULT CvlsInProcessClientCfg::RegisterNotifier(const char* constructorSignature) {
    m_ChangeListNotifier = qo::zor::NewNoThrow<CvlsChangeListNotifier>(
        vls_config::kPtClientChangeListNotifier, static_cast<IvlsChangeListNotifier*>(this));
    if (!m_ChangeListNotifier) return qo::zor::OutOfMemory(constructorSignature);
    m_ChangeListNotifier->AddRef();
    Held<IvlsChangeListSource> source;
    if (FAILED(m_InnerConfiguration->QueryInterface(IID_IvlsChangeListSource, source.out())) || !source.p)
        return S_OK;
    return source.p->AddNotifier(m_ChangeListNotifier);
}

void CvlsInProcessClientCfg::UnregisterNotifier() {
    if (CvlsChangeListNotifier* notifier = m_ChangeListNotifier) {
        // A delivery that still holds the notifier passes nothing on now.
        notifier->Detach();
        Held<IvlsChangeListSource> source;
        if (m_InnerConfiguration &&
            SUCCEEDED(m_InnerConfiguration->QueryInterface(IID_IvlsChangeListSource, source.out())) && source.p)
            static_cast<void>(source.p->RemoveNotifier(notifier));
    }
    // On its own events thread the manager stops without waiting for itself.
    delete m_ObserverManager.exchange(nullptr);
    if (CvlsChangeListNotifier* notifier = m_ChangeListNotifier) {
        m_ChangeListNotifier = nullptr;
        notifier->Release();
    }
}

// ---- observers ------------------------------------------------------------------

HRESULT CvlsInProcessClientCfg::AddObserver(ULONG events, vlsID classID, IvlsStorageObserver* observer) {
    return Traced(
        kSigAddObserver, {In("events", events), In("clsid", classID), In("observer", observer)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration || !observer) return E_FAIL;
            CvlsObserverManager* manager = nullptr;
            {
                qo::zor::osdep::MutexLock hold(m_ObserverGuard);
                manager = m_ObserverManager.load();
                if (!manager) {
                    manager = qo::zor::NewNoThrow<CvlsObserverManager>(vls_config::kPtClientObserverManager, false);
                    if (!manager) return qo::zor::OutOfMemory(kSigAddObserver);
                    m_ObserverManager.store(manager);
                }
            }
            // The registration's own answer is not the caller's: once the
            // manager exists the observer is taken (or, from inside one of
            // this client's callbacks, taken after the current delivery).
            CvlsObserverManager::XMonitor* monitor = nullptr;
            static_cast<void>(manager->AddObserver(events, classID, observer, &monitor));
            Await(monitor);
            return S_OK;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigAddObserver, {In("hr", hr)}); });
}

HRESULT CvlsInProcessClientCfg::RemoveObserver(IvlsStorageObserver* observer) {
    return Traced(
        kSigRemoveObserver, {In("observer", observer)},
        [&]() -> HRESULT {
            if (!m_InnerConfiguration || !observer) return E_FAIL;
            CvlsObserverManager* manager = m_ObserverManager.load();
            if (!manager) return E_FAIL;  // nothing was ever registered
            CvlsObserverManager::XMonitor* monitor = nullptr;
            const HRESULT hr = manager->RemoveObserver(observer, &monitor, true);
            Await(monitor);
            return hr;
        },
        [&](HRESULT hr) { Record(kTraceExit, kSigRemoveObserver, {In("hr", hr)}); });
}

// ---- the notifier's target ----------------------------------------------------------

HRESULT CvlsInProcessClientCfg::NotifyChanges(IvlsChangeList* changes) {
    return Checked(kSigNotifyChanges, [&]() -> HRESULT {
        CvlsObserverManager* manager = m_ObserverManager.load();
        if (!manager) return S_OK;  // no observers: nobody to tell
        // The notifier holds no reference on the client; a client already
        // on its way out is told nothing.
        if (!TryAddRef()) return S_OK;
        const HRESULT hr = manager->QueueChanges(changes, static_cast<IvlsChangeNotify*>(this));
        Release();
        return hr;
    });
}

// ---- the replay, on the observer manager's events thread --------------------------

HRESULT CvlsInProcessClientCfg::NotifyBeginChange(vlsID source) {
    return Checked(kSigNotifyBeginChange, [&]() -> HRESULT {
        CvlsObserverManager* manager = m_ObserverManager.load();
        return manager ? manager->NotifyBeginChange(source) : S_OK;
    });
}

HRESULT CvlsInProcessClientCfg::NotifyEndChange(vlsID source) {
    return Checked(kSigNotifyEndChange, [&]() -> HRESULT {
        CvlsObserverManager* manager = m_ObserverManager.load();
        return manager ? manager->NotifyEndChange(source) : S_OK;
    });
}

HRESULT CvlsInProcessClientCfg::NotifyObject(ObjectChange kind, const char* signature, IvlsObject* object,
                                             DWORD count, const vlsAttributeID* ids) {
    CvlsObserverManager* manager = m_ObserverManager.load();
    if (!manager) return S_OK;
    if (!object) return E_POINTER;
    IvlsObject* configurationObject = nullptr;
    HRESULT hr = TransformToConfigurationObject(object, &configurationObject);
    if (FAILED(hr)) return hr;
    if (!configurationObject) return E_FAIL;
    const char* point = kind == ObjectChange::kAdd      ? vls_config::kPtClientNotifyAdd
                        : kind == ObjectChange::kRemove ? vls_config::kPtClientNotifyRemove
                                                        : vls_config::kPtClientNotifyModify;
    CvlsInProcessClientObject* clientObject =
        qo::zor::NewNoThrow<CvlsInProcessClientObject>(point, *this, configurationObject);
    configurationObject->Release();  // the client object holds its own
    if (!clientObject) return qo::zor::OutOfMemory(signature);
    IvlsObject* external = clientObject->AsObject();
    switch (kind) {
        case ObjectChange::kAdd: hr = manager->NotifyAddObjectChange(Primary(), external); break;
        case ObjectChange::kRemove: hr = manager->NotifyRemoveObjectChange(Primary(), external); break;
        case ObjectChange::kModify: hr = manager->NotifyModifyObjectChange(Primary(), external, count, ids); break;
    }
    external->Release();
    return hr;
}

HRESULT CvlsInProcessClientCfg::NotifyAddObjectChange(IvlsObject* object) {
    return Checked(kSigNotifyAddObjectChange, [&] {
        return NotifyObject(ObjectChange::kAdd, kSigNotifyAddObjectChange, object, 0, nullptr);
    });
}

HRESULT CvlsInProcessClientCfg::NotifyRemoveObjectChange(IvlsObject* object) {
    return Checked(kSigNotifyRemoveObjectChange, [&] {
        return NotifyObject(ObjectChange::kRemove, kSigNotifyRemoveObjectChange, object, 0, nullptr);
    });
}

// The values are not passed on: the observers' modification callback takes
// only the attribute identifiers.
HRESULT CvlsInProcessClientCfg::NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                                         const vlsValue*) {
    return Checked(kSigNotifyModifyObjectChange, [&] {
        return NotifyObject(ObjectChange::kModify, kSigNotifyModifyObjectChange, object, count, ids);
    });
}

HRESULT CvlsInProcessClientCfg::NotifyAddChildObjectChange(IvlsObject*) { return S_OK; }
