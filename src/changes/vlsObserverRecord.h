// One registered storage observer: the client's interfaces, its scope and
// the flag that silences it after a callback threw.
//
// Records are created, called and freed by the observer manager. They have
// no lock of their own; the disabled flag is atomic because a fan-out may,
// unusually, run on a thread other than the manager's events thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "qo/zor/ComPtr.h"
#include "vls/vlsObservers.h"

class CvlsObserverRecord {
public:
    // Takes a reference to the observer and asks it once for the optional
    // interfaces (IvlsStorageObserver2, IvlsConnectionObserver,
    // IvlsStorageObserver3, in that order).
    CvlsObserverRecord(IvlsStorageObserver* observer, uint32_t scopeFlags, const GUID* scopeClass);
    ~CvlsObserverRecord() = default;

    CvlsObserverRecord(const CvlsObserverRecord&) = delete;
    CvlsObserverRecord& operator=(const CvlsObserverRecord&) = delete;

    // Releases the four interfaces (each once; safe to call again).
    void ReleaseInterfaces();

    HRESULT NotifyBeginChange(uint32_t position);
    HRESULT NotifyEndChange(uint32_t position);
    HRESULT NotifyAddObjectChange(IvlsStorage* source, IvlsObject* object);
    HRESULT NotifyRemoveObjectChange(IvlsStorage* source, IvlsObject* object, uint32_t third);
    HRESULT NotifyModifyObjectChange(IvlsStorage* source, IvlsObject* object, uint32_t count,
                                     const vlsAttributeID* ids);
    HRESULT NotifyBeginChange3(GUID group);
    HRESULT NotifyEndChange3(GUID group);
    HRESULT NotifyStorageEvent5(IvlsStorage* storage);
    HRESULT NotifyStorageEvent6(IvlsStorage* storage);

    IvlsStorageObserver* Observer() const { return m_pObserver.get(); }
    bool HasObserver3() const { return static_cast<bool>(m_pObserver3); }
    bool IsDisabled() const { return m_bDisabled.load(std::memory_order_acquire); }

private:
    bool Passes(uint32_t bit, IvlsObject* object);
    template <class F>
    HRESULT Call(F&& f);

    qo::zor::ComPtr<IvlsStorageObserver> m_pObserver;
    qo::zor::ComPtr<IvlsStorageObserver2> m_pObserver2;
    qo::zor::ComPtr<IvlsConnectionObserver> m_pConnectionObserver;
    qo::zor::ComPtr<IvlsStorageObserver3> m_pObserver3;
    uint32_t m_ScopeFlags;
    GUID m_ScopeClass;
    std::atomic<bool> m_bDisabled;
};
