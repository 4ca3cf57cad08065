// Change-list notifiers of the configuration: callers that receive, through
// NotifyChanges, every change list the storage delivers. The configuration
// keeps its own notifier registered at the storage while it has notifiers.
//
// Reference counting: the storage's reference on the configuration's own
// notifier is given back as soon as the storage has taken it, so that the
// registration never keeps the configuration alive; it is taken again just
// before the storage is asked to drop it, since the storage then releases
// it. Only successful registrations are compensated.
//
// Locks: m_NotifierRemovalMutex serialises every change of the
// registration, m_NotifierMutex guards the list and the flag. The storage
// is never called with m_NotifierMutex held: its calls wait for its delivery
// thread, which may itself be waiting for that mutex in NotifyChanges.
//
// Inside a delivery (a notifier's own NotifyChanges adding or removing
// notifiers) the list changes at once and the registration is left alone:
// the storage cannot finish a removal while the thread that would have to
// return is waiting for it, and a thread that waits for the removal mutex
// there could wait for a remover that waits for this very delivery. A
// registration left without notifiers reaches nobody; the next AddNotifier
// uses it again, and the destructor drops it.
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsConfigPoints.h"
#include "vlsConfiguration.h"

namespace {

constexpr char kSigAddNotifier[] = "virtual HRESULT CvlsCfgConfiguration::AddNotifier(IvlsChangeListNotifier*)";
constexpr char kUnregisterFailedText[] =
    "CvlsCfgConfiguration: the storage did not drop the configuration's change-list notifier";
// How long a removal waits before asking the storage again while a delivery
// to the configuration is under way.
constexpr uint32_t kRemovalRetryTicks = 50;

thread_local const CvlsCfgConfiguration::DeliveryMark* t_Delivery = nullptr;

}  // namespace

// ---- the delivery mark -------------------------------------------------------------

CvlsCfgConfiguration::DeliveryMark::DeliveryMark(const CvlsCfgConfiguration* configuration) noexcept
    : m_Configuration(configuration), m_Outer(t_Delivery) {
    t_Delivery = this;
}

CvlsCfgConfiguration::DeliveryMark::~DeliveryMark() { t_Delivery = m_Outer; }

bool CvlsCfgConfiguration::DeliveryMark::IsDelivering(const CvlsCfgConfiguration* configuration) noexcept {
    for (const DeliveryMark* m = t_Delivery; m; m = m->m_Outer)
        if (m->m_Configuration == configuration) return true;
    return false;
}

// ---- the list ----------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::AddLocalNotifier(IvlsChangeListNotifier* notifier) {
    if (!notifier) return E_POINTER;
    bool appended = false;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        notifier->AddRef();
        try {
            if (!qo::zor::TestHookFails(vls_config::kPtAddNotifier)) {
                m_Notifiers.push_back(notifier);
                appended = true;
            }
        } catch (...) {
            // bad_alloc, or the vector's size check: both mean no room.
        }
    }
    if (appended) return S_OK;
    notifier->Release();
    return qo::zor::OutOfMemory(kSigAddNotifier);
}

bool CvlsCfgConfiguration::RemoveLocalNotifier(IvlsChangeListNotifier* notifier) {
    IvlsChangeListNotifier* removed = nullptr;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        for (auto* it = m_Notifiers.begin(); it != m_Notifiers.end(); ++it) {
            if (*it == notifier) {
                removed = *it;
                m_Notifiers.erase(it);
                break;
            }
        }
    }
    if (!removed) return false;
    removed->Release();
    return true;
}

// ---- the storage registration ---------------------------------------------------------

HRESULT CvlsCfgConfiguration::RegisterAtStorage(bool* registered) {
    *registered = false;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        if (m_RegisteredAtStorage) return S_OK;
    }
    IvlsChangeListSource* source = nullptr;
    // A storage that is no change-list source has nothing to register with.
    if (FAILED(m_Storage->QueryInterface(IID_IvlsChangeListSource, reinterpret_cast<void**>(&source))) || !source)
        return S_OK;
    const HRESULT hr = source->AddNotifier(static_cast<IvlsChangeListNotifier*>(this));
    source->Release();
    if (FAILED(hr)) return hr;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        m_RegisteredAtStorage = true;
    }
    DropRegistrationReference();
    *registered = true;
    return S_OK;
}

void CvlsCfgConfiguration::DropRegistrationReference() noexcept {
    // Should the count ever reach zero here, keeping the object is safer
    // than deleting it under its own mutexes.
    if (m_RefCount.decrement() == 0) m_RefCount.increment();
}

void CvlsCfgConfiguration::UnregisterFromStorage() {
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        if (!m_RegisteredAtStorage) return;
    }
    AddRef();
    HRESULT hr;
    // S_FALSE: a delivery to the configuration is under way; the storage
    // finishes the removal on a later call once it has returned.
    while ((hr = RemoveNotifierFromSource(m_Storage, static_cast<IvlsChangeListNotifier*>(this))) == S_FALSE)
        qo::zor::osdep::Sleep(kRemovalRetryTicks);
    if (FAILED(hr)) {
        // Still registered as far as we know: its reference stays uncounted.
        TraceIfEnabled(kUnregisterFailedText, kTraceWarning);
        DropRegistrationReference();
        return;
    }
    qo::zor::osdep::MutexLock g(m_NotifierMutex);
    m_RegisteredAtStorage = false;
}

void CvlsCfgConfiguration::UnregisterWhenDestroyed() noexcept {
    if (!m_RegisteredAtStorage || !m_Storage) return;
    m_RegisteredAtStorage = false;
    // The storage releases its reference as it drops the registration; two
    // more keep that release from reaching zero a second time.
    m_RefCount.increment();
    m_RefCount.increment();
    // On its own delivery thread the removal can only be left pending.
    const bool delivering = DeliveryMark::IsDelivering(this);
    for (;;) {
        const HRESULT hr = RemoveNotifierFromSource(m_Storage, static_cast<IvlsChangeListNotifier*>(this));
        if (hr != S_FALSE || delivering) break;
        qo::zor::osdep::Sleep(kRemovalRetryTicks);
    }
}

bool CvlsCfgConfiguration::IsRegisteredAtStorage() {
    qo::zor::osdep::MutexLock g(m_NotifierMutex);
    return m_RegisteredAtStorage;
}

// ---- IvlsChangeListSource ------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::AddNotifier(IvlsChangeListNotifier* notifier) {
    if (!m_Storage) return E_FAIL;
    if (!notifier) return E_POINTER;
    if (DeliveryMark::IsDelivering(this)) return AddLocalNotifier(notifier);

    qo::zor::osdep::MutexLock removal(m_NotifierRemovalMutex);
    bool registered = false;
    HRESULT hr = RegisterAtStorage(&registered);
    // A notifier that would never be told anything is not taken.
    if (FAILED(hr)) return hr;
    hr = AddLocalNotifier(notifier);
    if (FAILED(hr) && registered) {
        bool empty = false;
        {
            qo::zor::osdep::MutexLock g(m_NotifierMutex);
            empty = m_Notifiers.empty();
        }
        if (empty) UnregisterFromStorage();
    }
    return hr;
}

HRESULT CvlsCfgConfiguration::RemoveNotifier(IvlsChangeListNotifier* notifier) {
    if (!m_Storage) return E_FAIL;
    if (!notifier) return E_POINTER;
    if (DeliveryMark::IsDelivering(this)) return RemoveLocalNotifier(notifier) ? S_OK : E_FAIL;

    qo::zor::osdep::MutexLock removal(m_NotifierRemovalMutex);
    bool last = false;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        size_t found = 0;
        for (IvlsChangeListNotifier* n : m_Notifiers)
            if (n == notifier) ++found;
        if (found == 0) return E_FAIL;
        last = m_Notifiers.size() == 1;
    }
    if (last) UnregisterFromStorage();
    // Taken out meanwhile by a removal inside a delivery.
    if (!RemoveLocalNotifier(notifier)) return E_FAIL;
    // A notifier added inside a delivery while the registration went needs
    // it back.
    bool orphaned = false;
    {
        qo::zor::osdep::MutexLock g(m_NotifierMutex);
        orphaned = !m_Notifiers.empty() && !m_RegisteredAtStorage;
    }
    if (orphaned) {
        bool registered = false;
        static_cast<void>(RegisterAtStorage(&registered));
    }
    return S_OK;
}
