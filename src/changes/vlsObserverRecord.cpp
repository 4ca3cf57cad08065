#include "vlsObserverRecord.h"

#include "vls/vlsObject.h"

CvlsObserverRecord::CvlsObserverRecord(IvlsStorageObserver* observer, uint32_t scopeFlags,
                                       const GUID* scopeClass)
    : m_pObserver(qo::zor::ComPtr<IvlsStorageObserver>::Share(observer)),
      m_ScopeFlags(scopeFlags),
      m_ScopeClass(scopeClass ? *scopeClass : GUID_NULL),
      m_bDisabled(false) {
    // A refusal leaves the field null; the answers are not examined further.
    m_pObserver->QueryInterface(IID_IvlsStorageObserver2, m_pObserver2.putVoid());
    m_pObserver->QueryInterface(IID_IvlsConnectionObserver, m_pConnectionObserver.putVoid());
    m_pObserver->QueryInterface(IID_IvlsStorageObserver3, m_pObserver3.putVoid());
}

void CvlsObserverRecord::ReleaseInterfaces() {
    m_pObserver.reset();
    m_pObserver2.reset();
    m_pConnectionObserver.reset();
    m_pObserver3.reset();
}

template <class F>
HRESULT CvlsObserverRecord::Call(F&& f) {
    // A client that throws is silenced for the rest of its registration, so
    // that one faulty observer cannot stop delivery to the others.
    try {
        return f();
    } catch (...) {
        m_bDisabled.store(true, std::memory_order_release);
        return E_FAIL;
    }
}

// Scope filter of the per-object notifications: the kind bit (flags 0 lets
// every kind through), then the class when one was registered.
bool CvlsObserverRecord::Passes(uint32_t bit, IvlsObject* object) {
    if (m_ScopeFlags != 0 && (m_ScopeFlags & bit) == 0) return false;
    if (m_ScopeClass == GUID_NULL) return true;
    if (!object) return false;
    GUID cls = m_ScopeClass;
    LONG result = 0;
    return object->IsType(1, &cls, &result) == S_OK;
}

HRESULT CvlsObserverRecord::NotifyBeginChange(uint32_t position) {
    if (IsDisabled() || !m_pObserver) return E_FAIL;
    return Call([&] { return m_pObserver->BeginChange(position); });
}

HRESULT CvlsObserverRecord::NotifyEndChange(uint32_t position) {
    if (IsDisabled() || !m_pObserver) return E_FAIL;
    return Call([&] { return m_pObserver->EndChange(position); });
}

HRESULT CvlsObserverRecord::NotifyBeginChange3(GUID group) {
    if (IsDisabled()) return E_FAIL;
    if (!m_pObserver3) return S_OK;
    return Call([&] { return m_pObserver3->BeginChange3(group); });
}

HRESULT CvlsObserverRecord::NotifyEndChange3(GUID group) {
    if (IsDisabled()) return E_FAIL;
    if (!m_pObserver3) return S_OK;
    return Call([&] { return m_pObserver3->EndChange3(group); });
}

HRESULT CvlsObserverRecord::NotifyStorageEvent5(IvlsStorage* storage) {
    if (IsDisabled()) return E_FAIL;
    if (!m_pConnectionObserver) return S_OK;
    return Call([&] { return m_pConnectionObserver->StorageEvent5(storage); });
}

HRESULT CvlsObserverRecord::NotifyStorageEvent6(IvlsStorage* storage) {
    if (IsDisabled()) return E_FAIL;
    if (!m_pConnectionObserver) return S_OK;
    return Call([&] { return m_pConnectionObserver->StorageEvent6(storage); });
}

HRESULT CvlsObserverRecord::NotifyAddObjectChange(IvlsStorage* source, IvlsObject* object) {
    if (IsDisabled() || !m_pObserver) return E_FAIL;
    return Call([&] {
        if (!Passes(vlsObserveAdditions, object)) return S_OK;
        return m_pObserver->ObjectAdded(source, object);
    });
}

HRESULT CvlsObserverRecord::NotifyModifyObjectChange(IvlsStorage* source, IvlsObject* object,
                                                     uint32_t count, const vlsAttributeID* ids) {
    if (IsDisabled() || !m_pObserver) return E_FAIL;
    return Call([&] {
        if (!Passes(vlsObserveModifications, object)) return S_OK;
        return m_pObserver->ObjectModified(source, object, count, ids);
    });
}

HRESULT CvlsObserverRecord::NotifyRemoveObjectChange(IvlsStorage* source, IvlsObject* object,
                                                     uint32_t third) {
    if (IsDisabled() || !m_pObserver) return E_FAIL;
    return Call([&] {
        if (!Passes(vlsObserveRemovals, object)) return S_OK;
        // Neither form can be built without the object (its class or ID).
        if (!object) return S_OK;
        // An object that does not implement GetClass (E_NOTIMPL) is told by
        // its identifier, as is every observer without the second interface.
        if (m_pObserver2 && object->GetClass(nullptr) != E_NOTIMPL)
            return m_pObserver2->ObjectRemoved2(source, object);
        GUID id = GUID_NULL;
        object->GetID(&id);
        return m_pObserver->ObjectRemoved(source, id, third);
    });
}
