// Stored objects: lookup by GUID, by GUID within a class and by record id,
// single scalar reads, creation, and removal into the current change set.
//
// The two GUID maps (m_IDsByGuid, m_GuidsByID) are a cache in front of the
// kit's own-identifier key and nothing more. A mapped id is believed only
// after its record is found in the asked kit class and still carries the
// GUID; otherwise the pair is dropped and the key decides. A record removed
// and re-made outside FinalizeChanges, a rewritten own identifier or a
// reverted change set therefore never makes a lookup hand out the wrong
// record or miss one that exists. The flag word is judged by the callers,
// after the record is found, so that answers never depend on what happens
// to be cached.
//
// Every operation here runs under g_DBGuard; the public ones take it for
// all their work, the internal ones take it again (it is recursive).
#include <new>
#include <utility>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vls/vlsCore.h"
#include "vls/vlsIds.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;

namespace {

constexpr HRESULT kForeignObject = static_cast<HRESULT>(0x8004030C);
constexpr HRESULT kUnreadableValue = static_cast<HRESULT>(0x80040305);
constexpr uint16_t kRefusedStrict = kClassRecordFlag | kTemporaryRecordFlag;

// The first record of `neoClassID` or a subclass whose member `tag` equals
// *value under the exact-match key of `keyClass`. Without a key nothing can
// be found. A kit error code thrown by the search becomes 0x80040329.
HRESULT SelectOne(CNeoDatabase* db, uint32_t keyClass, NeoTag tag, const void* value, int32_t neoClassID,
                  TNeoSwizzler<CNeoPersist>& out) {
    if (!db) return E_FAIL;
    try {
        TNeoSwizzler<CNeoKeyBase> key;
        if (!CNeoKeyBase::GetByClassID(key, keyClass, tag, value, 2) || !key) return kNoSuchRecord;
        CNeoSelect select(static_cast<NeoClassID>(neoClassID), true, key.get(), nullptr);
        TNeoSwizzler<CNeoPersist> found;
        if (!db->findObject(found, select, -1) || !found) return kNoSuchRecord;
        out = found;
        return S_OK;
    } catch (NeoError) {
        return kDiskOrKitError;
    }
}

// Whether the record is of the kit class or one derived from it.
bool InKitClass(const CNeoDatabase& db, CNeoPersist* record, int32_t neoClassID) {
    const NeoClassID cls = record->getClassID();
    return cls == static_cast<NeoClassID>(neoClassID) || db.isDerived(cls, static_cast<NeoClassID>(neoClassID));
}

GUID OwnGuid(CNeoPersist* record) {
    GUID id = GUID_NULL;
    record->getValue(kOwnGuidTag, kGuidDataType, &id);
    return id;
}

// The raw wrapper behind an interface of this system (one reference), or
// null with the answer for the caller.
CvlsNeoObject* OwnWrapper(IvlsObject* object, HRESULT& hr) {
    void* raw = nullptr;
    hr = object->QueryInterface(CLSID_vlsNeoObject, &raw);
    if (hr == E_NOINTERFACE) hr = kForeignObject;
    if (FAILED(hr)) return nullptr;
    if (!raw) {
        hr = kForeignObject;
        return nullptr;
    }
    return static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
}

}  // namespace

// ---- the cache ------------------------------------------------------------------------------

namespace {

// Drops the pair of `id` and `guid` (each entry only where it names the
// other), so neither direction keeps a stale half.
template <class ByID, class ByGuid>
void ForgetPair(ByID& guidsByID, ByGuid& idsByGuid, int32_t id,
                const GUID& guid) {
    auto byGuid = idsByGuid.find(guid);
    if (byGuid != idsByGuid.end() && byGuid->second == id) idsByGuid.erase(byGuid);
    auto byID = guidsByID.find(id);
    if (byID != guidsByID.end() && byID->second == guid) guidsByID.erase(byID);
}

}  // namespace

HRESULT CvlsNeoStorage::FindObjectRecordOfClass(const GUID& objectID, const GUID& classID,
                                                TNeoSwizzler<CNeoPersist>& out) {
    DBGuardLock lock;
    const long neoClassID = classID == GUID_NULL ? kConfiguredClassID : GetNeoClassID(classID);
    if (neoClassID == -1) return kClassUnknown;
    if (!m_Database) return E_FAIL;
    const int32_t kitClass = static_cast<int32_t>(neoClassID);

    auto hit = m_IDsByGuid.find(objectID);
    if (hit != m_IDsByGuid.end()) {
        const int32_t id = hit->second;
        // The stored record of the id, straight from the kit's id index.
        CNeoPersist* record = m_Database->getObject(id);
        if (record && InKitClass(*m_Database, record, kitClass) && OwnGuid(record) == objectID) {
            out.assign(record);
            return S_OK;
        }
        ForgetPair(m_GuidsByID, m_IDsByGuid, id, objectID);
    }

    TNeoSwizzler<CNeoPersist> record;
    HRESULT hr = SelectOne(m_Database.get(), kGuidKeyClass, kOwnGuidTag, &objectID, kitClass, record);
    if (FAILED(hr)) return hr;
    // The cache may stay behind when memory is short; the answer does not
    // depend on it.
    try {
        MapRecordGuid(record->getID(), objectID);
    } catch (const std::bad_alloc&) {
        ForgetPair(m_GuidsByID, m_IDsByGuid, record->getID(), objectID);
    }
    out = record;
    return S_OK;
}

HRESULT CvlsNeoStorage::FindObjectRecord(const GUID& objectID, TNeoSwizzler<CNeoPersist>& out) {
    return FindObjectRecordOfClass(objectID, GUID_NULL, out);
}

// ---- wrapping ---------------------------------------------------------------------------------

namespace {

template <class Find>
HRESULT WrapFound(CvlsNeoStorageServices& storage, CvlsNeoObject** object, uint16_t refused, const char* point,
                  const char* signature, Find find) {
    if (!object) return E_POINTER;
    *object = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    HRESULT hr = find(record);
    if (FAILED(hr)) return hr;
    if (record->getFlags() & refused) return kNoSuchRecord;
    // The wrapper takes over the found record's reference.
    return NewTrackedWrapper(*object, point, signature, storage, std::move(record));
}

}  // namespace

HRESULT CvlsNeoStorage::InternalGetObject(const GUID& objectID, CvlsNeoObject** object) {
    return WrapFound(*this, object, kRefusedStrict, kPtGetObjectByGuid, kSigGetObjectByGuid,
                     [&](TNeoSwizzler<CNeoPersist>& r) { return FindObjectRecord(objectID, r); });
}

HRESULT CvlsNeoStorage::InternalGetObjectNoTemporaryChecking(const GUID& objectID, CvlsNeoObject** object) {
    return WrapFound(*this, object, kClassRecordFlag, kPtGetObjectNoTemporary, kSigGetObjectNoTemporary,
                     [&](TNeoSwizzler<CNeoPersist>& r) { return FindObjectRecord(objectID, r); });
}

HRESULT CvlsNeoStorage::InternalGetObject(const GUID& objectID, const GUID& classID, CvlsNeoObject** object) {
    return WrapFound(*this, object, kRefusedStrict, kPtGetObjectOfClass, kSigGetObjectOfClass,
                     [&](TNeoSwizzler<CNeoPersist>& r) { return FindObjectRecordOfClass(objectID, classID, r); });
}

// ---- public lookups -----------------------------------------------------------------------------

namespace {

// The interface form of an internal lookup: the wrapper, or null on failure.
// The internal operation holds g_DBGuard for all the work on the storage.
template <class Lookup>
HRESULT HandOut(IvlsObject** object, Lookup lookup) {
    CvlsNeoObject* wrapper = nullptr;
    const HRESULT hr = lookup(&wrapper);
    *object = SUCCEEDED(hr) ? static_cast<IvlsObjectWithNeoID*>(wrapper) : nullptr;
    return hr;
}

}  // namespace

HRESULT CvlsNeoStorage::GetObject(vlsID id, IvlsObject** object) {
    if (!object) return E_POINTER;
    if (id == GUID_NULL) return kNoSuchRecord;
    return HandOut(object, [&](CvlsNeoObject** w) { return InternalGetObject(id, w); });
}

HRESULT CvlsNeoStorage::GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) {
    if (!object) return E_POINTER;
    if (id == GUID_NULL) return kNoSuchRecord;
    return HandOut(object, [&](CvlsNeoObject** w) { return InternalGetObjectNoTemporaryChecking(id, w); });
}

HRESULT CvlsNeoStorage::GetObject(vlsID id, vlsID classID, IvlsObject** object) {
    if (!object) return E_POINTER;
    return HandOut(object, [&](CvlsNeoObject** w) { return InternalGetObject(id, classID, w); });
}

HRESULT CvlsNeoStorage::GetObject(LONG recordID, IvlsObject** object) {
    if (!object) return E_POINTER;
    if (recordID == 0) return kNoSuchRecord;
    return HandOut(object, [&](CvlsNeoObject** w) { return InternalGetObject(static_cast<int32_t>(recordID), w); });
}

namespace {

// One wrapper per slot, in order, stopping at the first failure (the slots
// from it on are not written). A count of 0 leaves null in the first slot.
template <class Make>
HRESULT FillSlots(ULONG count, IvlsObject** objects, Make make) {
    if (count == 0) {
        objects[0] = nullptr;
        return S_FALSE;
    }
    DBGuardLock lock;
    for (ULONG i = 0; i < count; ++i) {
        CvlsNeoObject* wrapper = nullptr;
        const HRESULT hr = make(i, &wrapper);
        if (FAILED(hr)) return hr;
        objects[i] = static_cast<IvlsObjectWithNeoID*>(wrapper);
    }
    return S_OK;
}

}  // namespace

HRESULT CvlsNeoStorage::GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) {
    if (!ids || !objects) return E_POINTER;
    return FillSlots(count, objects, [&](ULONG i, CvlsNeoObject** w) { return InternalGetObject(ids[i], w); });
}

// ---- scalar reads -------------------------------------------------------------------------------

namespace {

template <class V>
HRESULT ReadScalar(CvlsNeoStorage& storage, const GUID& id, vlsAttributeID attribute, uint8_t dataType, V* value) {
    if (!value) return E_POINTER;
    *value = V{};
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    const HRESULT hr = storage.FindObjectRecord(id, record);
    if (FAILED(hr)) return hr;
    if (record->getFlags() & kRefusedStrict) return kNoSuchRecord;
    // Only the object's own record: no class-record default stands in.
    return record->getValue(attribute, dataType, value) ? S_OK : kUnreadableValue;
}

}  // namespace

HRESULT CvlsNeoStorage::GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) {
    return ReadScalar(*this, id, attribute, kI32DataType, value);
}

HRESULT CvlsNeoStorage::GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) {
    return ReadScalar(*this, id, attribute, kU32DataType, value);
}

HRESULT CvlsNeoStorage::GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) {
    return ReadScalar(*this, id, attribute, kF64DataType, value);
}

// ---- removal into the change set ----------------------------------------------------------------

HRESULT CvlsNeoStorage::RemoveObject(IvlsObject* object) {
    if (!object) return E_POINTER;
    HRESULT hr = S_OK;
    CvlsNeoObject* wrapper = OwnWrapper(object, hr);
    if (!wrapper) return hr;
    DBGuardLock lock;
    CNeoPersist* record = wrapper->GetRecord();
    // A record another storage's database holds is not ours to mark.
    if (!record || (record->getDatabase() && record->getDatabase() != m_Database.get())) {
        wrapper->Release();
        return kForeignObject;
    }
    // Marked once: a second removal would queue the record twice.
    if (record->getFlags() & kRefusedStrict) {
        wrapper->Release();
        return kNoSuchRecord;
    }
    if (!m_pChangeList) {  // the out-of-memory lockdown left no list
        wrapper->Release();
        return E_OUTOFMEMORY;
    }
    try {
        record->setTemporary(true);
    } catch (NeoError) {
        wrapper->Release();
        return kDiskOrKitError;
    }
    // Every failure from here takes the mark back and leaves nothing queued.
    auto undo = [&](HRESULT failure) {
        try {
            record->setTemporary(false);
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception from setTemporary");
        }
        wrapper->Release();
        return failure;
    };
    try {
        if (qo::zor::TestHookFails(kPtRemoveParked)) throw std::bad_alloc();
        m_TemporaryObjects.push_back(wrapper);  // keeps the reference taken above
    } catch (const std::bad_alloc&) {
        return undo(qo::zor::OutOfMemory(kSigRemoveObject));
    }
    hr = m_pChangeList->AppendRemoveObject(static_cast<IvlsObjectWithNeoID*>(wrapper));
    if (FAILED(hr)) {
        m_TemporaryObjects.pop_back();
        return undo(hr);
    }
    return hr;
}

namespace {

template <class Lookup>
HRESULT RemoveFound(CvlsNeoStorage& storage, Lookup lookup) {
    DBGuardLock lock;
    CvlsNeoObject* wrapper = nullptr;
    HRESULT hr = lookup(&wrapper);
    if (FAILED(hr)) return hr;
    hr = static_cast<IvlsFastStorage&>(storage).RemoveObject(static_cast<IvlsObjectWithNeoID*>(wrapper));
    wrapper->Release();
    return hr;
}

}  // namespace

HRESULT CvlsNeoStorage::RemoveObject(vlsID id, IvlsError** error) {
    DBGuardLock lock;
    if (error) *error = nullptr;
    return RemoveFound(*this, [&](CvlsNeoObject** w) { return InternalGetObject(id, w); });
}

HRESULT CvlsNeoStorage::RemoveObjectByClass(vlsID id, vlsID classID) {
    return RemoveFound(*this, [&](CvlsNeoObject** w) { return InternalGetObject(id, classID, w); });
}

// ---- creation ---------------------------------------------------------------------------------

HRESULT CvlsNeoStorage::InternalCreateInstanceWithGUID(const GUID& classID, const GUID* objectID,
                                                       const int32_t* oldRecordID, bool initialize,
                                                       CvlsNeoObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    DBGuardLock lock;
    CvlsNeoClassMap::ClassData* data = nullptr;
    HRESULT hr = m_ClassMap.GetClassData(classID, true, &data);
    if (FAILED(hr)) return hr;
    // The lookup hides a failed load: without the module's entry there is
    // no routine to make the record with.
    if (!data || !data->m_pMeta) return kClassUnknown;
    if (!m_Database) return E_FAIL;

    TNeoSwizzler<CNeoPersist> record;
    try {
        if (!CNeoPersistBase::GetByClassID(record, static_cast<NeoClassID>(data->m_NeoClassID), nullptr) || !record)
            return kClassUnknown;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigCreateInstance);
    }

    GUID id = GUID_NULL;
    if (objectID) {
        // The GUID is the object's identity (across a downgrade too): one
        // stored record per GUID. A GUID whose record is gone may return.
        TNeoSwizzler<CNeoPersist> holder;
        hr = FindObjectRecord(*objectID, holder);
        if (SUCCEEDED(hr)) return E_INVALIDARG;
        if (hr != kNoSuchRecord) return hr;
        id = *objectID;
    } else {
        hr = vlsCreateGuid(&id);
        if (FAILED(hr)) return hr;
    }

    try {
        record->setValue(kOwnGuidTag, kGuidDataType, &id);
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigCreateInstance);
    }
    record->setFlags(static_cast<uint16_t>(record->getFlags() & ~kClassRecordFlag));
    record->setFlags(static_cast<uint16_t>(record->getFlags() & ~kNewRecordFlag));

    bool added = false;
    try {
        m_Database->addObject(record.get(), true, 0);
        added = true;
    } catch (NeoError) {
        hr = kDiskOrKitError;
    } catch (const std::bad_alloc&) {
        hr = qo::zor::OutOfMemory(kSigCreateInstance);
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception addObject");
        hr = E_FAIL;
    }

    CvlsNeoObject* wrapper = nullptr;
    bool mapped = false;
    bool translated = false;
    bool hadTranslation = false;
    int32_t previousTranslation = 0;
    if (added) {
        vlsInitRoutine init = data->m_pMeta->InitRoutine;
        hr = init ? init(record.get(), 0, initialize ? 0 : -1, nullptr) : S_OK;
    }
    if (added && SUCCEEDED(hr)) {
        const int32_t newID = record->getID();
        if (!objectID) {
            try {
                MapRecordGuid(newID, id);
                mapped = true;
            } catch (const std::bad_alloc&) {
                ForgetPair(m_GuidsByID, m_IDsByGuid, newID, id);  // only a cache
            }
        }
        hr = NewTrackedWrapper(wrapper, kPtCreateWrapper, kSigCreateInstance, *this, record);
        if (SUCCEEDED(hr) && oldRecordID) {
            try {
                if (qo::zor::TestHookFails(kPtCreateTranslation)) throw std::bad_alloc();
                auto it = m_IDTranslation.find(*oldRecordID);
                if (it != m_IDTranslation.end()) {
                    hadTranslation = true;
                    previousTranslation = it->second;
                    it->second = newID;
                } else {
                    m_IDTranslation.emplace(*oldRecordID, newID);
                }
                translated = true;
            } catch (const std::bad_alloc&) {
                hr = qo::zor::OutOfMemory(kSigCreateInstance);
            }
        }
        if (SUCCEEDED(hr)) {
            hr = m_pChangeList ? m_pChangeList->AppendAddObject(static_cast<IvlsObjectWithNeoID*>(wrapper), 0)
                               : E_OUTOFMEMORY;  // the out-of-memory lockdown left no list
        }
    }

    if (FAILED(hr)) {
        // Nothing of the attempt stays: no record, no cache entry, no
        // translation, no wrapper.
        if (translated) {
            if (hadTranslation) m_IDTranslation[*oldRecordID] = previousTranslation;
            else m_IDTranslation.erase(*oldRecordID);
        }
        if (mapped) ForgetPair(m_GuidsByID, m_IDsByGuid, record->getID(), id);
        if (wrapper) wrapper->Release();
        if (added) {
            try {
                m_Database->removeObject(record.get(), true);
            } catch (NeoError) {
            } catch (...) {
                Trace(0x1, "Fatal error: Caught DB exception removeObject");
            }
        }
        return hr;
    }
    *object = wrapper;
    return hr;
}

HRESULT CvlsNeoStorage::InternalCreateInstance(const GUID& classID, bool initialize, CvlsNeoObject** object) {
    return InternalCreateInstanceWithGUID(classID, nullptr, nullptr, initialize, object);
}

HRESULT CvlsNeoStorage::CreateInstanceWithGUID(const GUID& classID, const GUID* objectID, int32_t oldRecordID,
                                               bool initialize, IvlsObject** object) {
    if (!object) return E_POINTER;
    return HandOut(object, [&](CvlsNeoObject** w) {
        return InternalCreateInstanceWithGUID(classID, objectID, &oldRecordID, initialize, w);
    });
}

HRESULT CvlsNeoStorage::CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) {
    if (!object) return E_POINTER;
    return HandOut(object, [&](CvlsNeoObject** w) { return InternalCreateInstance(classID, flag != 0, w); });
}

HRESULT CvlsNeoStorage::CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) {
    if (!objects) return E_POINTER;
    return FillSlots(count, objects, [&](ULONG, CvlsNeoObject** w) { return InternalCreateInstance(classID, true, w); });
}
