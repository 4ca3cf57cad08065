// The storage object: construction, destruction, identity, the registrar,
// the file operations, the information getters and the fixed answers.
#include "vlsStorage.h"

#include <cstring>
#include <new>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsChangeList.h"
#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorageInternal.h"
#include "vlsStoragePath.h"
#include "vlsString.h"

using namespace vls_storage;

namespace vls_storage {

// The text goes out when at least one bit of the mask is set in the process trace mask, so a mask
// of several bits means any of them, not all.
void Trace(uint32_t mask, const char* text) {
    if (vls_vlTracer::GetTraceMask() & mask) vls_vlTracer::TraceOutput(' ', text, false);
}

bool Tracing(uint32_t mask) { return (vls_vlTracer::GetTraceMask() & mask) != 0; }

}  // namespace vls_storage

namespace {

// Counts UTF-16 units with the terminating null, so a buffer of this size holds a name of at most
// 255 units. Save refuses a path of 256 units or more for the same reason.
constexpr size_t kNameUnits = 256;
// The longest file name the kit's one-byte lengths can carry.
constexpr size_t kMaxPathBytes = 255;

// Counts UTF-16 units, not characters: a surrogate pair counts as two. The string must be non-null
// and terminated.
size_t UnitLength(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

// ---- NamedEventRecord --------------------------------------------------------------

CvlsNeoStorage::NamedEventRecord::NamedEventRecord(bool manualReset, bool initiallySet,
                                                   const qo::zor::String& eventName)
    : event(eventName, manualReset, initiallySet), name(eventName) {}

// ---- construction and destruction -------------------------------------------------------

CvlsNeoStorage::CvlsNeoStorage(HRESULT& result) : m_RefCount(1) {
    // A constructor returns nothing, so the outcome travels in this reference, and the creator
    // must look at it before using the object. Each early return leaves the later pointers at
    // their null defaults, which the destructor copes with. The reference count already stands at
    // 1, so a creator that sees a failure still owns one reference to release.
    result = S_OK;
    DBGuardLock lock;
    // This must come before NewChangeList, which passes m_SourceID to the list it makes.
    result = vlsCreateGuid(&m_SourceID);
    if (FAILED(result)) return;

    CvlsChangeList* list = nullptr;
    result = NewChangeList(kPtCtorChangeList, kSigCtor, &list);
    if (FAILED(result)) return;
    m_pChangeList = list;
    // Takes the room for 128 parked objects now, so that running out of memory here fails the
    // construction with an error code instead of an exception leaving it.
    try {
        m_TemporaryObjects.reserve(128);
    } catch (const std::bad_alloc&) {
        result = qo::zor::OutOfMemory(kSigCtor);
        return;
    }
    vlsGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, &m_JournalingSetting, &m_bValidateIntegrity, &m_CheckpointLimit,
                         &m_bCheckpointsEnabled);
    // m_bJournaling is the working switch, which SetJournalingEnabled may change later;
    // m_JournalingSetting keeps the configured value.
    m_bJournaling = m_JournalingSetting;
    m_UncommittedLimit = 546;

    // A named event that cannot be opened (no semaphores left, a name the
    // system refuses) fails the construction; the object stays destroyable.
    auto makeEvent = [&](const char* point, const char16_t* name, NamedEventRecord** out) -> HRESULT {
        // Building the name string and the record may both throw. An allocation failure leaves
        // *out null and falls through to the out-of-memory report below; any other exception
        // becomes E_FAIL, also with *out null.
        try {
            *out = qo::zor::NewNoThrow<NamedEventRecord>(point, true, false, qo::zor::String(name));
        } catch (const std::bad_alloc&) {
            *out = nullptr;
        } catch (...) {
            *out = nullptr;
            return E_FAIL;
        }
        return *out ? S_OK : qo::zor::OutOfMemory(kSigCtor);
    };
    result = makeEvent(kPtCtorInitiatedEvent, u"QO:VLS:AsyncGetCfgInitiatedEvent", &m_pAsyncGetCfgInitiatedEvent);
    if (FAILED(result)) return;
    result = makeEvent(kPtCtorCompletedEvent, u"QO:VLS:AsyncGetCfgCompletedEvent", &m_pAsyncGetCfgCompletedEvent);
}


// Teardown runs in stages that take and drop the database lock on purpose, so moving a step across
// a block boundary changes what is locked while it runs. It must also work after a construction
// that stopped early, when any of the pointers may still be null.
CvlsNeoStorage::~CvlsNeoStorage() {
    Trace(0x20, "In CvlsNeoStorage dtor");
    // The class cache's file lock goes before the database lock is taken: a
    // storage whose last reference goes on its events thread would otherwise
    // hold that file while an opening on another thread holds the database
    // lock and waits for the file.
    m_ClassMap.CloseCacheFile();
    delete m_pAsyncGetCfgInitiatedEvent;
    m_pAsyncGetCfgInitiatedEvent = nullptr;
    delete m_pAsyncGetCfgCompletedEvent;
    m_pAsyncGetCfgCompletedEvent = nullptr;
    {
        // Wrappers that the list and the parked vector hold go under the
        // lock, as every wrapper release must.
        DBGuardLock lock;
        // The member is cleared before the release, so code that runs during the release cannot
        // reach a list that is going away.
        if (CvlsChangeList* list = m_pChangeList) {
            m_pChangeList = nullptr;
            list->Release();
        }
        // Each parked object loses its record's temporary flag and then the reference the vector
        // held. An exception for one object is swallowed, because it must neither leave the
        // destructor, which would end the process, nor keep the remaining objects from being
        // released.
        for (CvlsNeoObject* object : m_TemporaryObjects) {
            try {
                if (CNeoPersist* record = object->GetRecord()) record->setTemporary(false);
            } catch (NeoError) {
            } catch (...) {
                Trace(0x1, "Fatal error: Caught DB exception from setTemporary");
            }
            object->Release();
        }
        m_TemporaryObjects.clear();
        ReleaseChangedObjects();
    }
    // The observer manager and the notifier monitor go between the two locked blocks. Observer
    // callbacks may take g_DBGuard, so a destructor that waited for one while this block held the
    // lock would deadlock.
    delete m_pObserverManager;
    m_pObserverManager = nullptr;
    delete m_pNotifierMonitor;
    m_pNotifierMonitor = nullptr;
    {
        // The class wrappers and the downgraded objects are released while the database is still
        // open; closing it comes last in this block.
        DBGuardLock lock;
        for (auto& entry : m_Classes)
            if (entry.second) entry.second->Release();
        m_Classes.clear();
        ReleaseDowngradedObjects();
        CloseDatabase();
    }
    // The hook is process-wide and holds a raw pointer to a storage. It is cleared only while it
    // still points here, since another storage's SetRegistrar may have replaced it and must keep
    // its notifications.
    if (CNeoEnvironment::FEnvironment.fNotifyContext == this) {
        CNeoEnvironment::FEnvironment.fNotify = nullptr;
        CNeoEnvironment::FEnvironment.fNotifyContext = nullptr;
    }
    if (m_pRegistrar) {
        m_pRegistrar->Release();
        m_pRegistrar = nullptr;
    }
    DBGuardLock lock;
    // Members are destroyed after the body ends, when the local lock is already gone. Dropping the
    // database reference explicitly keeps that release under the lock.
    m_Database.assign(nullptr);
    // The modules and the kit's class registrations they made go under the
    // database lock too: another storage may be opening on another thread.
    m_ClassMap.UnloadForDestruction();
}

// On success the caller owns the one reference added here; on failure *out is null. m_SourceID
// must already be set.
HRESULT CvlsNeoStorage::NewChangeList(const char* point, const char* signature, CvlsChangeList** out) {
    *out = nullptr;
    CvlsChangeList* list = nullptr;
    HRESULT hr = qo::zor::NewOrReport(list, point, signature, 8u, m_SourceID, u"vls");
    if (FAILED(hr)) return hr;
    list->AddRef();
    *out = list;
    return S_OK;
}

// ---- identity --------------------------------------------------------------------

HRESULT CvlsNeoStorage::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    void* p = nullptr;
    // Every branch casts to a specific base, because with multiple inheritance each interface has
    // its own address inside the object and a plain void pointer would carry the wrong method
    // table. IUnknown goes through IvlsStorage each time, so that two IUnknown pointers to one
    // storage compare equal, as COM requires.
    if (iid == IID_IUnknown)
        p = static_cast<IvlsStorage*>(this);
    else if (iid == IID_IvlsStorageForDowngrade)
        p = static_cast<IvlsStorageForDowngrade*>(this);
    else if (iid == IID_IvlsStorage)
        p = static_cast<IvlsStorage*>(this);
    else if (iid == IID_IvlsFastStorage)
        p = static_cast<IvlsFastStorage*>(this);
    else if (iid == IID_IvlsAtomicCommit)
        p = static_cast<IvlsAtomicCommit*>(this);
    else if (iid == IID_IvlsChangeTarget)
        p = static_cast<IvlsChangeTarget*>(this);
    else if (iid == IID_IvlsAsyncChangeNotifier)
        p = static_cast<IvlsAsyncChangeNotifier*>(this);
    else if (iid == IID_IvlsStorageImport)
        p = static_cast<IvlsStorageImport*>(this);
    else if (iid == IID_IvlsDictionaryDependencies)
        p = static_cast<IvlsDictionaryDependencies*>(this);
    else if (iid == IID_IvlsDictionaryMapping)
        p = static_cast<IvlsDictionaryMapping*>(this);
    else if (iid == IID_IvlsStorageUpgraded)
        p = static_cast<IvlsStorageUpgraded*>(this);
    else if (iid == IID_IvlsStorageDowngraded)
        p = static_cast<IvlsStorageDowngraded*>(this);
    else if (iid == IID_IvlsStorageRelease)
        p = static_cast<IvlsStorageRelease*>(this);
    else if (iid == IID_IvlsChangeListSource)
        p = static_cast<IvlsChangeListSource*>(this);
    else if (iid == IID_IvlsStorageImport2)
        p = static_cast<IvlsStorageImport2*>(this);
    else if (iid == IID_IvlsInternalStorage)
        p = static_cast<IvlsInternalStorage*>(this);
    else if (iid == IID_IvlsStorageInitialized)
        p = static_cast<IvlsStorageInitialized*>(this);
    else if (iid == IID_IvlsDurableUnit)
        p = static_cast<IvlsDurableUnit*>(this);
    else if (iid == CLSID_vlsNeoStorage)
        p = static_cast<IvlsStorage*>(this);
    *out = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG CvlsNeoStorage::AddRef() { return m_RefCount.increment(); }

ULONG CvlsNeoStorage::Release() {
    // The count is kept in a local because the object may be gone after the delete; the return
    // must not touch a member.
    const int32_t n = m_RefCount.decrement();
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// ---- registrar ---------------------------------------------------------------------

HRESULT CvlsNeoStorage::SetRegistrar(IvlsRegistrar* registrar) {
    DBGuardLock lock;
    // The new registrar gains its reference before the old one loses its own, so setting the same
    // registrar again cannot destroy it in between.
    if (registrar) registrar->AddRef();
    if (m_pRegistrar) m_pRegistrar->Release();
    m_pRegistrar = registrar;
    m_ClassMap.SetRegistrar(registrar);
    HRESULT hr = S_OK;
    if (registrar) {
        IvlsRegistrar2* second = nullptr;
        hr = registrar->QueryInterface(IID_IvlsRegistrar2, reinterpret_cast<void**>(&second));
        if (SUCCEEDED(hr) && !second) {
            // A success without an interface is the registrar's fault; treat
            // it as not answered rather than end the process.
            Trace(0x1, "CvlsNeoStorage::SetRegistrar - IvlsRegistrar2 answered without an interface");
            hr = E_NOINTERFACE;
        }
        if (SUCCEEDED(hr)) {
            ULONG bytes = 0;
            hr = second->GetDatabaseCacheSize(&bytes);
            if (SUCCEEDED(hr)) {
                // One record is allowed per 61440 bytes of cache, rounded down: 33554432 bytes
                // give 546, the same as the default, and 8388608 give 136. A figure below 61440
                // gives 0, so the batching commits after every added record.
                m_UncommittedLimit = bytes / 61440u;
                CNeoRecyclable::SetCacheSize(bytes, bytes / 2);
            } else if (hr == E_FAIL) {
                // E_FAIL is the registrar's "no figure stored": the figure is
                // optional, so the kit keeps its cache and the storage opens.
                hr = S_OK;
            }
            second->Release();
        }
    }
    // Reached on failure and for a null registrar too: a failed result does not undo the registrar
    // stored above. The hook is shared by the whole process, so the storage that called last
    // receives the notifications.
    CNeoEnvironment::FEnvironment.fNotify = &CvlsNeoStorage::NeoNotifyHandler;
    CNeoEnvironment::FEnvironment.fNotifyContext = this;
    return hr;
}

HRESULT CvlsNeoStorage::LookupComponentWord(GUID, uint32_t*) { return E_FAIL; }

// ---- file name and IPersistFile --------------------------------------------------------

HRESULT CvlsNeoStorage::GetURL(WCHAR** url) {
    if (!url) return E_POINTER;
    *url = nullptr;
    DBGuardLock lock;
    if (!m_Database) return E_FAIL;
    // Zero-filled, so a name that was never written reads as empty and is answered with E_NOTIMPL
    // rather than E_FAIL, which stands for no database.
    char16_t name[kNameUnits] = {};
    m_Database->getFileName(name, kNameUnits);
    if (!name[0]) return E_NOTIMPL;
    return vlsDuplicateString2(name, url);
}

HRESULT CvlsNeoStorage::GetCurFile(WCHAR** path) { return GetURL(path); }

HRESULT CvlsNeoStorage::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_vlsNeoStorage;
    return S_OK;
}

// Both S_OK (dirty) and S_FALSE (not dirty) are success codes, so callers must compare with S_OK;
// SUCCEEDED is true for either.
HRESULT CvlsNeoStorage::IsDirty() {
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    return m_Database->isDirty() ? S_OK : S_FALSE;
}

// Saving under the current name is just a commit. Any other name points the database object at a
// new file, creates and opens it, then commits. The flag is ignored, so the storage goes on with
// the new file whatever the caller passed.
HRESULT CvlsNeoStorage::Save(const WCHAR* path, BOOL) {
    if (!path) return E_POINTER;
    // The kit's lengths are one byte: a longer path is refused, never cut.
    const size_t units = UnitLength(path);
    std::string narrow;
    // Both limits are needed: units bound the name buffer, bytes bound the kit's string, and
    // narrowing may lengthen a path. At two bytes a unit, 200 units would make 400 bytes and be
    // refused. The unit test comes first, so an overlong path is never converted.
    if (units >= kNameUnits || !NarrowPath(path, units, narrow) || narrow.size() > kMaxPathBytes)
        return E_INVALIDARG;
    // Held through the Commit calls below, which works because the database lock is recursive.
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    char16_t current[kNameUnits] = {};
    m_Database->getFileName(current, kNameUnits);
    const size_t currentUnits = UnitLength(current);
    if (currentUnits == units && CNeoUnicode::CompareStrings(current, currentUnits, path, units) == 0)
        return Commit(0, nullptr);
    try {
        CNeoString spec;
        CNeoString::ConcatStrings(spec, 0, narrow.data(), narrow.size());
        m_Database->setFileSpec(spec);
        // The kit reports trouble both by a nonzero return and by exceptions; each path ends in a
        // failure code, so nothing is thrown at the caller.
        if (m_Database->create() != 0) return E_FAIL;
        if (m_Database->open(spec, 0xC0000000u, 1) != 0) return E_FAIL;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory("virtual HRESULT CvlsNeoStorage::Save(const wchar_t*, BOOL)");
    } catch (...) {
        Trace(0x1, "Fatal error: Caught exception saving neo db");
        return E_FAIL;
    }
    return Commit(0, nullptr);
}

HRESULT CvlsNeoStorage::SaveCompleted(const WCHAR*) { return S_OK; }

// ---- upgrade and downgrade information -------------------------------------------------

namespace {

// The count is written even when the records do not fit, so a caller can learn the size first:
// with 3 stored and a capacity of 2, *count is 3, nothing is copied and the result is S_FALSE. The
// records pointer must be non-null even for such a call. With nothing stored, a capacity of 0
// gives S_OK.
template <class Record>
HRESULT CopyInformation(const qo::zor::Vector<Record>& stored, ULONG capacity, Record* records, ULONG* count) {
    if (!records || !count) return E_POINTER;
    DBGuardLock lock;
    const ULONG n = static_cast<ULONG>(stored.size());
    *count = n;
    if (capacity < n) return S_FALSE;
    for (ULONG i = 0; i < n; ++i) records[i] = stored[i];
    return S_OK;
}

}  // namespace

HRESULT CvlsNeoStorage::GetUpgradeInformation(ULONG capacity, vlsStorageUpgrade* records, ULONG* count) {
    return CopyInformation(m_UpgradeInfo, capacity, records, count);
}

HRESULT CvlsNeoStorage::GetDowngradeInformation(ULONG capacity, vlsStorageDowngrade* records, ULONG* count) {
    return CopyInformation(m_DowngradeInfo, capacity, records, count);
}

// ---- classes and dictionaries ------------------------------------------------------------

HRESULT CvlsNeoStorage::GetDictionary(vlsID classID, vlsID* dictionaryID) {
    if (!dictionaryID) return E_POINTER;
    DBGuardLock lock;
    *dictionaryID = GUID_NULL;
    CvlsNeoClassMap::ClassData* data = nullptr;
    HRESULT hr = m_ClassMap.GetClassData(classID, false, &data);
    // A known class without a dictionary yields success with GUID_NULL, so callers must check the
    // GUID as well as the result.
    if (SUCCEEDED(hr) && data && data->m_pDictionary) *dictionaryID = data->m_pDictionary->m_Guid;
    return hr;
}

long CvlsNeoStorage::GetNeoClassID(const GUID& classID) {
    DBGuardLock lock;
    CvlsNeoClassMap::ClassData* data = nullptr;
    // The answer -1 covers a failed lookup and a lookup that succeeded without an entry; the
    // caller cannot tell them apart.
    if (FAILED(m_ClassMap.GetClassData(classID, false, &data)) || !data) return -1;
    return data->m_NeoClassID;
}

// ---- fixed answers -----------------------------------------------------------------------

HRESULT CvlsNeoStorage::SetLocale(vlsLocale) { return E_NOTIMPL; }
// Answered without looking at the argument: null is accepted and a given locale stays unwritten.
HRESULT CvlsNeoStorage::GetLocale(vlsLocale*) { return E_NOTIMPL; }
HRESULT CvlsNeoStorage::ReserveSpace(vlsID, ULONG) { return E_NOTIMPL; }
HRESULT CvlsNeoStorage::AddIndex(vlsID, vlsAttributeID) { return E_NOTIMPL; }
HRESULT CvlsNeoStorage::RemoveIndex(vlsID, vlsAttributeID) { return E_NOTIMPL; }
HRESULT CvlsNeoStorage::UpdateIndices() { return E_NOTIMPL; }
HRESULT CvlsNeoStorage::ExportToFile(ULONG, vlsID*, const WCHAR*) { return E_FAIL; }
// Neither out pointer is written, not even with null, so a caller that reads them after the
// failure must have set them itself.
HRESULT CvlsNeoStorage::ImportFromFile2(const WCHAR*, IvlsEnumDictionaryDependency**, IvlsEnumObject**) {
    return E_FAIL;
}
HRESULT CvlsNeoStorage::AddDependency(vlsDictionaryDependency*) { return E_FAIL; }
HRESULT CvlsNeoStorage::RemoveDependency(vlsID) { return E_FAIL; }
HRESULT CvlsNeoStorage::NotifyAddChildObjectChange(IvlsObject*) { return S_OK; }

// ---- operations of later parts of the storage --------------------------------------------

