// Object access operations: query creation, single-attribute reads, batch
// lookups and removals, imports, and removal of one record outside a change
// bracket. The lookups and removals go through the storage's own virtual
// GetObject and RemoveObject.
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "trace/vlTracer.h"
#include "vls/vlsIds.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

namespace {

// Each entry point checks its pointers, then does its storage work under a DBGuardLock, either its
// own or that of a function it forwards to. Single-attribute reads share one template that looks
// the object up, reads it and releases it. The batch calls fold many results into one HRESULT,
// each by its own rule. Removing a record outside a change list also purges m_GuidsByID and
// m_IDsByGuid, which must stay in step with the database.
constexpr char kPtCreateQuery[] = "TestHookNT\"./source/Servers/In/Neo/vlsStorage\"6500";
constexpr char kSigCreateQuery[] =
    "virtual HRESULT CvlsNeoStorage::CreateObjectQuery(vlsID, BOOL, vlsQueryOperator, IvlsQuery**)";
// Answered when an object does not yield this storage's wrapper or when its record sits in another
// database. The high bit is set, so FAILED() is true for it.
constexpr HRESULT kForeignObject = static_cast<HRESULT>(0x8004030C);

}  // namespace

HRESULT CvlsNeoStorage::CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                          IvlsQuery** query) {
    if (!query) return E_POINTER;
    DBGuardLock lock;
    *query = nullptr;
    CvlsNeoClassMap::ClassData* data = nullptr;
    const HRESULT hr = m_ClassMap.GetClassData(classID, false, &data);
    if (FAILED(hr)) return hr;
    // GetClassData can succeed and still leave no class data, so the pointer needs its own test
    // before m_NeoClassID is read.
    if (!data) return vls_storage::kClassUnknown;
    CvlsNeoQuery* made = qo::zor::NewNoThrow<CvlsNeoQuery>(kPtCreateQuery, data->m_NeoClassID, includeSubclasses != 0, op);
    // The allocation returns null instead of throwing, and *query is still null here, so the
    // caller never sees a half-made query.
    if (!made) return qo::zor::OutOfMemory(kSigCreateQuery);
    *query = made;
    return S_OK;
}

HRESULT CvlsNeoStorage::CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                         IvlsQuery** query) {
    return CreateObjectQuery(classID, includeSubclasses, op, query);
}

namespace {

// The object of `id` through the storage's own lookup, then `read` on it.
// A lookup that answers success without an object is refused: there is
// nothing to read.
template <class Read>
HRESULT ReadFromObject(IvlsStorage& storage, const vlsID& id, Read read) {
    IvlsObject* object = nullptr;
    HRESULT hr;
    {
        // One guard spans both lookup and read, so no other holder of the guard can change the
        // object between them. The inner block ends before Release, which therefore runs without
        // this lock.
        DBGuardLock lock;
        hr = storage.GetObject(id, &object);
        if (FAILED(hr)) return hr;
        if (!object) return E_UNEXPECTED;
        hr = read(object);
    }
    // Reached whether the read succeeded or failed; the lookup's reference is given back and the
    // read's own code is returned.
    object->Release();
    return hr;
}

}  // namespace

HRESULT CvlsNeoStorage::GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    return ReadFromObject(*this, id, [&](IvlsObject* o) { return o->GetString(attribute, value); });
}

HRESULT CvlsNeoStorage::GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) {
    if (!value) return E_POINTER;
    // Unlike the string and reference reads, the output is not cleared first: after a failed
    // lookup *value keeps what the caller had there.
    return ReadFromObject(*this, id, [&](IvlsObject* o) { return o->GetGuid(attribute, value); });
}

HRESULT CvlsNeoStorage::GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    return ReadFromObject(*this, id, [&](IvlsObject* o) { return o->GetReference(attribute, value); });
}

// Tries every id even after failures. With three ids, one failure gives S_FALSE and three failures
// give the third one's code; a count of 0 gives S_OK.
HRESULT CvlsNeoStorage::GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) {
    if (!ids || !classIDs || !objects) return E_POINTER;
    DBGuardLock lock;
    HRESULT result = S_OK, last = S_OK;
    ULONG failures = 0;
    for (ULONG i = 0; i < count; ++i) {
        last = static_cast<IvlsFastStorage*>(this)->GetObject(ids[i], classIDs[i], &objects[i]);
        if (FAILED(last)) {
            ++failures;
            result = S_FALSE;
        }
    }
    if (count > 0 && failures == count) return last;
    return result;
}

// Stops at the first failure and returns its code. Removals already made in the loop are not
// undone here, so a failure at the third id leaves the first two calls in effect.
HRESULT CvlsNeoStorage::RemoveObjects(ULONG count, vlsID* ids) {
    if (!ids) return E_POINTER;
    if (count == 0) return S_FALSE;
    DBGuardLock lock;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        hr = static_cast<IvlsStorage*>(this)->RemoveObject(ids[i], nullptr);
        if (FAILED(hr)) break;
    }
    return hr;
}

HRESULT CvlsNeoStorage::RemoveObjects(ULONG count, IvlsObject** objects) {
    if (!objects) return E_POINTER;
    DBGuardLock lock;
    HRESULT result = S_OK;
    ULONG failures = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (FAILED(static_cast<IvlsFastStorage*>(this)->RemoveObject(objects[i]))) {
            ++failures;
            result = S_FALSE;
        }
    }
    // Failures do not stop this overload, unlike the one taking ids. Two of three failing gives
    // S_FALSE, all failing gives E_FAIL, and a count of 0 also gives E_FAIL because 0 equals 0.
    return failures == count ? E_FAIL : result;
}

HRESULT CvlsNeoStorage::AddObjectAsRemote(IvlsObject* object) { return object ? E_NOTIMPL : E_POINTER; }

HRESULT CvlsNeoStorage::ImportFromFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                       IvlsEnumObject** objects) {
    DBGuardLock lock;
    HRESULT hr = ImportFromFile2(path, dependencies, objects);
    // A failed import is not committed; after a good one, Commit's code becomes the answer. The
    // guard is held across both steps.
    if (SUCCEEDED(hr)) hr = Commit(0, nullptr);
    return hr;
}

// Takes the guard and then calls the overload that takes it again, so the guard must allow
// re-entry by the same thread.
HRESULT CvlsNeoStorage::ImportFromFile(const WCHAR* path) {
    DBGuardLock lock;
    IvlsEnumDictionaryDependency* dependencies = nullptr;
    IvlsEnumObject* objects = nullptr;
    const HRESULT hr = ImportFromFile(path, &dependencies, &objects);
    // Released whatever hr says: the import may have filled the enumerators before Commit failed.
    if (dependencies) dependencies->Release();
    if (objects) objects->Release();
    return hr;
}

// Goes through the committing overload, so a successful local import is committed too.
HRESULT CvlsNeoStorage::ImportFromLocalFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                            IvlsEnumObject** objects) {
    return ImportFromFile(path, dependencies, objects);
}

HRESULT CvlsNeoStorage::RemoveObjectFromDatabase(IvlsObject* object) {
    if (!object) return E_POINTER;
    void* raw = nullptr;
    HRESULT hr = object->QueryInterface(CLSID_vlsNeoObject, &raw);
    if (hr == E_NOINTERFACE) return kForeignObject;
    if (FAILED(hr)) return hr;
    if (!raw) return kForeignObject;
    // The void pointer is read as IvlsObjectWithNeoID first, so that the second cast can adjust
    // the address to the full wrapper. QueryInterface's reference is held in own, and each exit
    // below must release it.
    auto* own = static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) {
        own->Release();
        return E_FAIL;
    }
    // A record another storage's database holds is not this storage's to
    // mark or forget.
    const CNeoDatabase* holder = own->GetRecord()->getDatabase();
    // A record with no database passes this test; one held by a different database is refused
    // before any map or flag is touched.
    if (holder && holder != m_Database.get()) {
        own->Release();
        return kForeignObject;
    }
    hr = S_OK;
    try {
        CNeoPersist* record = own->GetRecord();
        const int32_t id = record->getID();
        // The GUID maps are a cache of live records: a record that goes
        // takes its pair along, so an object later made under the same GUID
        // is found.
        auto byID = m_GuidsByID.find(id);
        if (byID != m_GuidsByID.end()) {
            auto back = m_IDsByGuid.find(byID->second);
            // The GUID may by now name another record, so its entry goes only if it still points
            // back to this id.
            if (back != m_IDsByGuid.end() && back->second == id) m_IDsByGuid.erase(back);
            m_GuidsByID.erase(byID);
        }
        GUID ownID = GUID_NULL;
        // Catches a pair the first pass misses. If id 7 is mapped to GUID A while the record
        // carries B, the first pass drops A and this one drops B, provided B maps to 7; a B that
        // maps to 9 stays.
        if (record->getValue(kOwnGuidTag, kGuidDataType, &ownID)) {
            auto byGuid = m_IDsByGuid.find(ownID);
            if (byGuid != m_IDsByGuid.end() && byGuid->second == id) m_IDsByGuid.erase(byGuid);
        }
        record->setTemporary(true);
        m_Database->removeObject(record, true);
    } catch (NeoError) {
        // Exceptions become result codes so that control still reaches the Release below.
        hr = vls_storage::kDiskOrKitError;
    } catch (...) {
        vls_storage::Trace(kTraceFatal, "Fatal error: Caught DB exception removeObject");
        hr = E_FAIL;
    }
    own->Release();
    return hr;
}
