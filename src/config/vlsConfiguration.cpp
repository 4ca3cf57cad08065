// The configuration object: statics, construction and destruction, identity,
// reference counting, attaching a storage, and its configuration observers.
#include "vlsConfiguration.h"

#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vlsConfigErrors.h"
#include "vlsConfigPoints.h"
#include "vlsIppConfiguration.h"
#include "vlsString.h"
#include "vlsQuantumLock.h"

using namespace vls_config;

namespace {

// These texts name the method in which a failure happened, for Guarded and the out-of-memory
// reports. They are plain strings, so a changed method signature must be repeated here by hand.
constexpr char kSigInitialize[] = "static void CvlsCfgConfiguration::Initialize()";
constexpr char kSigCtor[] =
    "CvlsCfgConfiguration::CvlsCfgConfiguration(IvlsRegistrar*, const vlsStartupOptions*, BOOL, HRESULT&)";
constexpr char kSigAddConfigurationObserver[] =
    "virtual HRESULT CvlsCfgConfiguration::AddConfigurationObserver(IvlsConfigurationObserver*)";
constexpr char kSigRemoveConfigurationObserver[] =
    "virtual HRESULT CvlsCfgConfiguration::RemoveConfigurationObserver(IvlsConfigurationObserver*)";
constexpr char kSigQueryInterface[] = "virtual HRESULT CvlsCfgConfiguration::QueryInterface(const vlsID&, void**)";
constexpr char kSigGetStorage[] = "virtual HRESULT CvlsCfgConfiguration::GetStorage(IvlsStorage**)";
constexpr char kSigSetStorage[] = "virtual HRESULT CvlsCfgConfiguration::SetStorage(IvlsStorage*)";
constexpr char kSigGetConfigurationID[] = "virtual HRESULT CvlsCfgConfiguration::GetConfigurationID(vlsID*)";

// Makes an object without throwing: null when the point fires, the heap
// refuses, or its constructor throws.
template <class T, class... Args>
T* MakeOrNull(const char* point, Args&&... args) noexcept {
    // The function is noexcept, so an exception leaving a constructor must be turned into null
    // here; otherwise it would end the process.
    try {
        return qo::zor::NewNoThrow<T>(point, std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Empties the field before calling Release, so code that runs during the release and comes back to
// this object finds null and not a pointer on its way out. A null field is left alone, which lets
// the destructor use this on a partly built object.
template <class I>
void ReleaseAndClear(I*& p) noexcept {
    if (p) {
        I* held = p;
        p = nullptr;
        held->Release();
    }
}

}  // namespace

qo::zor::osdep::NamedEvent* g_LockdownEvent = nullptr;
CvlsCfgConfiguration* CvlsCfgConfiguration::m_Configuration = nullptr;
qo::zor::osdep::Mutex* CvlsCfgConfiguration::m_ConfigurationGuard = nullptr;

// ---- statics -------------------------------------------------------------------

void CvlsCfgConfiguration::Initialize() {
    // Each static is made only while it is null, so a repeated call keeps what exists and retries
    // just the one that is absent.
    if (!m_ConfigurationGuard) {
        m_ConfigurationGuard = MakeOrNull<qo::zor::osdep::Mutex>(kPtInitializeGuard);
        if (!m_ConfigurationGuard) ReportFatalOutOfMemory(kSigInitialize);
    }
    if (!g_LockdownEvent) {
        g_LockdownEvent = MakeOrNull<qo::zor::osdep::NamedEvent>(
            kPtInitializeLockdown, qo::zor::String(u"LockdownVLSEvent"), true, false);
        if (!g_LockdownEvent) ReportFatalOutOfMemory(kSigInitialize);
    }
}

// Deleting null does nothing, so this also fits a start where one of the two could not be made. No
// thread may still hold the guard or be waiting for it.
void CvlsCfgConfiguration::Uninitialize() {
    delete g_LockdownEvent;
    g_LockdownEvent = nullptr;
    delete m_ConfigurationGuard;
    m_ConfigurationGuard = nullptr;
}

// Does nothing without a guard, as UnlockConfigurationGuard does, so a pair of calls stays
// balanced as long as Initialize and Uninitialize do not run between them.
void CvlsCfgConfiguration::LockConfigurationGuard() {
    if (m_ConfigurationGuard) m_ConfigurationGuard->acquire();
}

void CvlsCfgConfiguration::UnlockConfigurationGuard() {
    if (m_ConfigurationGuard) m_ConfigurationGuard->release();
}

// ---- construction and destruction --------------------------------------------

CvlsCfgConfiguration::CvlsCfgConfiguration(IvlsRegistrar* registrar, const vlsStartupOptions* /*options*/,
                                           BOOL offline, HRESULT& result)
    : m_Registrar(registrar), m_Offline(offline) {
    // Taken before any step that can fail, because the destructor releases m_Registrar whatever
    // the result was.
    if (m_Registrar) m_Registrar->AddRef();
    result = vlsCreateGuid(&m_ConfigurationID);
    // An early return leaves the later pointers at their null initializers, which the destructor
    // accepts.
    if (FAILED(result)) return;
    // Must exist before the IPP configuration, which is handed this pointer in its constructor.
    m_QuantumLock = MakeOrNull<CvlsQuantumLock>(kPtCtorQuantumLock, this);
    if (!m_QuantumLock) {
        result = qo::zor::OutOfMemory(kSigCtor);
        return;
    }
    m_IppConfiguration = MakeOrNull<CvlsIppConfiguration>(kPtCtorIppConfiguration, this, m_QuantumLock);
    if (!m_IppConfiguration) result = qo::zor::OutOfMemory(kSigCtor);
}

// Runs from the last Release, or from the creator's delete after a failed construction, so each
// step has to cope with null pointers and empty lists. Deliveries are ended first, while the
// notifier list and the storage pointers are still there to work with.
CvlsCfgConfiguration::~CvlsCfgConfiguration() {
    // The storage must not deliver to a configuration that is gone.
    UnregisterWhenDestroyed();
    // Gives back the one reference that AddConfigurationObserver took for each entry.
    for (IvlsConfigurationObserver* o : m_ConfigurationObservers) o->Release();
    m_ConfigurationObservers.clear();
    for (IvlsChangeListNotifier* n : m_Notifiers) n->Release();
    m_Notifiers.clear();

    ReleaseAndClear(m_Registrar);
    ReleaseAndClear(m_FastStorage);
    ReleaseAndClear(m_InternalStorage);

    if (m_Storage) {
        // Asked before our release: once we let go, another holder may
        // delete the storage at any moment.
        IvlsStorageRelease* release = nullptr;
        if (FAILED(m_Storage->QueryInterface(IID_IvlsStorageRelease, reinterpret_cast<void**>(&release))))
            release = nullptr;
        IvlsStorage* storage = m_Storage;
        m_Storage = nullptr;
        // The returned count is what remains after our reference is gone, and it still includes
        // the one held through `release`.
        const ULONG left = storage->Release();
        // Our query holds one of the remaining references.
        if (release) {
            // More than one reference left means somebody besides our query still holds the
            // storage. With one other holder the count goes from 2 to 3 by the query and back to 2
            // here, so ReleaseDatabase is called. As sole holder it goes 1, 2, 1, and the Release
            // below is the last one, so the call is skipped.
            if (left > 1) static_cast<void>(release->ReleaseDatabase());
            release->Release();
        }
    }

    m_ExpertManager.ReleaseExperts();
    // Release has already done this on its own path; the check here covers an object that is
    // deleted directly.
    if (m_Configuration == this) m_Configuration = nullptr;
    // Deleted before the quantum lock, the reverse of construction, because it was given a pointer
    // to that lock.
    delete m_IppConfiguration;
    m_IppConfiguration = nullptr;
    delete m_QuantumLock;
    m_QuantumLock = nullptr;
    delete[] m_ActiveGroup;
    m_ActiveGroup = nullptr;
}

// ---- IUnknown ------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::QueryInterface(REFIID iid, void** object) {
    // Each branch casts to the exact base before the pointer becomes void*, since every base has
    // its own address within the object and a caller using the wrong one would reach the wrong
    // method table.
    return Guarded(kSigQueryInterface, [&]() -> HRESULT {
        if (!object) return E_POINTER;
        void* answer = nullptr;
        // IUnknown is answered through the same base each time, so callers can compare two
        // IUnknown pointers to learn whether they mean the same object. IvlsStorage also goes
        // through IvlsConfiguration3, which makes the configuration itself usable as a storage.
        if (iid == IID_IUnknown || iid == IID_IvlsConfiguration || iid == IID_IvlsConfiguration2 ||
            iid == IID_IvlsConfiguration3 || iid == IID_IvlsStorage)
            answer = static_cast<IvlsConfiguration3*>(this);
        else if (iid == IID_IvlsFastStorage)
            answer = static_cast<IvlsFastStorage*>(this);
        else if (iid == IID_IvlsAtomicCommit)
            answer = static_cast<IvlsAtomicCommit*>(this);
        else if (iid == IID_IvlsAtomicSynchronize)
            answer = static_cast<IvlsAtomicSynchronize*>(this);
        else if (iid == IID_IvlsChangeListSource)
            answer = static_cast<IvlsChangeListSource*>(this);
        else if (iid == IID_IvlsChangeListNotifier)
            answer = static_cast<IvlsChangeListNotifier*>(this);
        else if (iid == IID_IvlsAtomicImport)
            answer = static_cast<IvlsAtomicImport*>(this);
        else if (iid == IID_IvlsInternalStorage)
            answer = static_cast<IvlsInternalStorage*>(this);
        else if (iid == IID_IvlsDictionaryDependencies)
            answer = static_cast<IvlsDictionaryDependencies*>(this);
        else if (iid == IID_IvlsDictionaryMapping)
            answer = static_cast<IvlsDictionaryMapping*>(this);
        else if (iid == CLSID_vlsNeoConfiguration)
            answer = static_cast<IvlsConfiguration3*>(this);
        else if (iid == IID_IvlsServerSynchronizedConfiguration || iid == IID_IvlsServerSynchronizedConfiguration2)
            answer = static_cast<IvlsServerSynchronizedConfiguration2*>(this);
        else if (iid == IID_IvlsTransactionLockCfg)
            answer = static_cast<IvlsTransactionLockCfg*>(this);
        else if (iid == IID_IvlsServerStatus)
            answer = static_cast<IvlsServerStatus*>(this);
        // The out pointer is cleared on a miss, so a caller that ignores the answer does not use a
        // stale value.
        if (!answer) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = answer;
        return S_OK;
    });
}

// Needs no guard: a caller that already owns a reference keeps the count above zero while this
// runs.
ULONG CvlsCfgConfiguration::AddRef() { return m_RefCount.increment(); }

ULONG CvlsCfgConfiguration::Release() {
    // Without a guard (its creation failed at load) the count alone decides.
    qo::zor::osdep::Mutex* guard = m_ConfigurationGuard;
    // Held across both the decrement and the delete, so whoever reads m_Configuration under the
    // guard sees either a live object or null. The local copy of the pointer makes sure that the
    // same mutex is released afterwards.
    if (guard) guard->acquire();
    // The count starts at 2, so the first caller's Release brings it to 1 and the object lives on
    // through the singleton's reference; a further Release brings it to 0 and deletes it.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) {
        if (m_Configuration == this) m_Configuration = nullptr;
        delete this;
    }
    if (guard) guard->release();
    // Answers from the local value, because the members may be gone by now.
    return static_cast<ULONG>(n);
}

// ---- the storage -----------------------------------------------------------------

HRESULT CvlsCfgConfiguration::GetStorage(IvlsStorage** storage) {
    return Guarded(kSigGetStorage, [&]() -> HRESULT {
        if (!storage) return E_POINTER;
        // Hands out this configuration in its role as a storage, with a reference added, and not
        // the attached m_Storage.
        return QueryInterface(IID_IvlsStorage, reinterpret_cast<void**>(storage));
    });
}

HRESULT CvlsCfgConfiguration::SetStorage(IvlsStorage* storage) {
    return Guarded(kSigSetStorage, [&]() -> HRESULT {
        if (!storage) return E_POINTER;
        WCHAR* url = nullptr;
        // Everything that may refuse the new storage comes before the first change to the fields,
        // so a failure up to the registrar call leaves the old storage attached.
        HRESULT hr = storage->GetURL(&url);
        if (FAILED(hr)) return hr;
        // Frees the URL text on every way out, including an exception. It holds a reference to the
        // pointer, so it sees the current value of `url`.
        struct UrlText {
            WCHAR*& text;
            ~UrlText() { vlsFreeString(text); }
        } urlText{url};

        hr = NotifyStorageChanging(storage);
        if (SUCCEEDED(hr) && m_Registrar) hr = m_Registrar->SetConfigurationPath(url);
        if (FAILED(hr)) return hr;

        if (m_Storage) {
            // The configuration's own notifier moves with it to the new storage.
            {
                // UnregisterFromStorage must run under this mutex but without m_NotifierMutex,
                // since the storage may wait for a delivery thread that itself wants
                // m_NotifierMutex.
                qo::zor::osdep::MutexLock removal(m_NotifierRemovalMutex);
                UnregisterFromStorage();
            }
            // Experts are finalized while the old storage is still attached, before its pointers
            // are dropped.
            static_cast<void>(m_ExpertManager.FinalizeResourceExperts());
            ReleaseAndClear(m_FastStorage);
            ReleaseAndClear(m_InternalStorage);
            ReleaseAndClear(m_Storage);
        }
        storage->AddRef();
        m_Storage = storage;
        // This interface is optional: a storage without it is attached all the same, with the
        // field null.
        if (FAILED(storage->QueryInterface(IID_IvlsFastStorage, reinterpret_cast<void**>(&m_FastStorage))))
            m_FastStorage = nullptr;
        // Kept as the method's final answer. A failure does not stop the attachment: the experts
        // are still set up and the observers still told, and only then does the caller receive it.
        const HRESULT answer =
            storage->QueryInterface(IID_IvlsInternalStorage, reinterpret_cast<void**>(&m_InternalStorage));
        if (FAILED(answer)) m_InternalStorage = nullptr;
        {
            qo::zor::osdep::MutexLock removal(m_NotifierRemovalMutex);
            bool notifiers = false;
            {
                // Held just long enough to look at the list, and released before
                // RegisterAtStorage, which must not be called with it held.
                qo::zor::osdep::MutexLock g(m_NotifierMutex);
                notifiers = !m_Notifiers.empty();
            }
            bool registered = false;
            if (notifiers) static_cast<void>(RegisterAtStorage(&registered));
        }

        // Precedes any expert work, which relies on this context. An offline configuration gets
        // the context but skips the whole block below.
        m_ExpertManager.SetContext(m_Registrar, this, m_IppConfiguration, m_Offline, &m_CurrentExpert);
        if (!m_Offline) {
            static_cast<void>(m_ExpertManager.InitializeResourceExperts());
            // The object-expert gate is open for the upgrade and downgrade steps whatever the
            // option word says, then closed, so that only the options decide its lasting state.
            m_ExpertManager.EnableObjectExperts(TRUE);
            static_cast<void>(UpgradeResources());
            static_cast<void>(DowngradeResources());
            m_ExpertManager.EnableObjectExperts(FALSE);
            // VLS_OPTION_NO_OBJECT_EXPERTS leaves the gate closed and also skips the initial run,
            // even when VLS_OPTION_NO_INITIAL_RUN is not set. With only the latter set, the gate
            // opens and nothing is run.
            if (!(m_OptionWord & VLS_OPTION_NO_OBJECT_EXPERTS)) {
                m_ExpertManager.EnableObjectExperts(TRUE);
                if (!(m_OptionWord & VLS_OPTION_NO_INITIAL_RUN))
                    static_cast<void>(RunResourceExperts2(0, nullptr, 0, nullptr));
            }
        }
        static_cast<void>(NotifyStorageChanged());
        return answer;
    });
}

// SetStorage reads the word near its end, so it has to be stored before that call to take effect
// there.
HRESULT CvlsCfgConfiguration::SetOptionWord(ULONG optionWord) {
    m_OptionWord = optionWord;
    return S_OK;
}

// ---- configuration observers -------------------------------------------------------

HRESULT CvlsCfgConfiguration::AddConfigurationObserver(IvlsConfigurationObserver* observer) {
    return Guarded(kSigAddConfigurationObserver, [&]() -> HRESULT {
        if (!observer) return E_POINTER;
        // The list owns one reference per entry. Duplicates are not filtered: an observer added
        // twice is called twice and needs two removals.
        observer->AddRef();
        try {
            if (qo::zor::TestHookFails(kPtAddConfigurationObserver)) throw std::bad_alloc();
            m_ConfigurationObservers.push_back(observer);
        } catch (...) {
            // The entry was not stored, so its reference is returned before the exception goes on
            // to Guarded, which turns it into the answer.
            observer->Release();
            throw;
        }
        return S_OK;
    });
}

HRESULT CvlsCfgConfiguration::RemoveConfigurationObserver(IvlsConfigurationObserver* observer) {
    return Guarded(kSigRemoveConfigurationObserver, [&]() -> HRESULT {
        if (!observer) return E_POINTER;
        for (IvlsConfigurationObserver** p = m_ConfigurationObservers.begin(); p != m_ConfigurationObservers.end();
             ++p) {
            if (*p == observer) {
                // Taken out of the list before the release, so the list never holds a pointer
                // whose reference is gone. The erase invalidates `p`, hence the immediate return.
                m_ConfigurationObservers.erase(p);
                observer->Release();
                return S_OK;
            }
        }
        // An observer that is not in the list is reported as a failure, and the list stays as it
        // was.
        return E_FAIL;
    });
}

HRESULT CvlsCfgConfiguration::NotifyStorageChanging(IvlsStorage* storage) {
    // By index: an observer may add or remove observers while it is called.
    for (size_t i = 0; i < m_ConfigurationObservers.size(); ++i) {
        const HRESULT hr = m_ConfigurationObservers[i]->StorageChanging(this, storage);
        // Stops at the first refusal, which SetStorage returns before it touches the attached
        // storage; later observers are not asked.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// SetStorage calls this once the new storage is in place, so an observer can no longer refuse and
// each one is told even if an earlier one failed.
HRESULT CvlsCfgConfiguration::NotifyStorageChanged() {
    for (size_t i = 0; i < m_ConfigurationObservers.size(); ++i)
        static_cast<void>(m_ConfigurationObservers[i]->StorageChanged(this));
    return S_OK;
}

// ---- identity ------------------------------------------------------------------------

HRESULT CvlsCfgConfiguration::GetConfigurationID(vlsID* id) {
    return Guarded(kSigGetConfigurationID, [&]() -> HRESULT {
        // The ID is created once in the constructor, so every call on one object gives the same
        // value.
        if (!id) return E_POINTER;
        *id = m_ConfigurationID;
        return S_OK;
    });
}

// Not supported: nothing is registered and the cookie is left unwritten.
HRESULT CvlsCfgConfiguration::AddObserver3(ULONG, vlsID, IvlsStorageObserver*, vlsID*) { return E_NOTIMPL; }
