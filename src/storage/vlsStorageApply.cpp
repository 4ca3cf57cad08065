// The storage as the target of a change list: adding, removing and
// modifying objects, renaming children reached through reference paths, and
// the id-level write of reference arrays.
//
// Every operation here runs inside the bracket that CommitChanges opens
// (g_DBGuard held, the storage's own list disabled). m_ChangedObjects maps
// (GUID, 0) to the one wrapper this change set works through for that
// object, and (GUID, attribute) to what that attribute designates; each
// pointer there holds one reference, which EndChanges releases.
//
// The GUID maps are a cache: an entry is used only after the record it
// names has been checked (live object record, own GUID equal), and a stale
// entry is dropped and looked up again. No exception leaves an operation:
// out of memory is reported and answered E_OUTOFMEMORY, a kit code becomes
// 0x80040329, anything else E_FAIL with a trace.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "qo/zor/ComPtr.h"
#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/SafeInteger.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsString.h"
#include "vlsValue.h"

using namespace vls_storage;

namespace {

constexpr uint32_t kTraceFatal = 0x01;
constexpr uint32_t kReferenceType = 5;
constexpr uint32_t kReferenceArrayType = 12;

bool IsLiveObjectRecord(const CNeoPersist* record) {
    return record && (record->getFlags() & (kClassRecordFlag | kTemporaryRecordFlag)) == 0;
}

// Runs body; exceptions become the storage's codes (out of memory reported
// with `signature`, a kit code 0x80040329, anything else E_FAIL traced with
// `what`).
template <class Body>
HRESULT Answered(const char* signature, const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(signature);
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (...) {
        Trace(kTraceFatal, what);
        return E_FAIL;
    }
}

// The storage's own wrapper behind an interface pointer, one reference; null
// for a foreign object.
CvlsNeoObject* OwnWrapper(IvlsObject* object) {
    void* raw = nullptr;
    if (FAILED(object->QueryInterface(CLSID_vlsNeoObject, &raw)) || !raw) return nullptr;
    return static_cast<CvlsNeoObject*>(static_cast<IvlsObjectWithNeoID*>(raw));
}

// Releases every pointer of a raw array from `first` on.
void ReleaseFrom(IvlsObject** objects, ULONG first, ULONG count) {
    for (ULONG i = first; i < count; ++i)
        if (objects[i]) objects[i]->Release();
}

}  // namespace

// ---- lookups of this part -----------------------------------------------------------------

HRESULT CvlsNeoStorage::ApplyLookup(const GUID& objectID, const GUID& classID, TNeoSwizzler<CNeoPersist>& out) {
    DBGuardLock lock;
    out.assign(nullptr);
    TNeoSwizzler<CNeoPersist> found;
    HRESULT hr = FindObjectRecordOfClass(objectID, classID, found);
    if (FAILED(hr)) return hr;
    // A class record is no object, and a removed one is hidden until the
    // removal is final.
    if (!IsLiveObjectRecord(found.get())) return kNoSuchRecord;
    out = found;
    return S_OK;
}

HRESULT CvlsNeoStorage::GuidInUse(const GUID& id) {
    TNeoSwizzler<CNeoPersist> holder;
    const HRESULT hr = FindObjectRecord(id, holder);
    if (SUCCEEDED(hr)) return E_INVALIDARG;
    return hr == kNoSuchRecord ? S_OK : hr;
}

bool CvlsNeoStorage::ResolveReferenceID(const GUID& id, int32_t& out) {
    auto mapped = m_IDsByGuid.find(id);
    if (mapped != m_IDsByGuid.end()) {
        CNeoPersist* record = m_Database->getObject(mapped->second);
        GUID own = GUID_NULL;
        if (record && record->getValue(kOwnGuidTag, kGuidDataType, &own) && own == id) {
            // A temporary or class record is no target; the ordinary way
            // decides about it.
            if (!IsLiveObjectRecord(record)) return false;
            out = mapped->second;
            return true;
        }
        m_GuidsByID.erase(mapped->second);
        m_IDsByGuid.erase(mapped);
    }
    TNeoSwizzler<CNeoPersist> record;
    if (FAILED(FindObjectRecord(id, record)) || !IsLiveObjectRecord(record.get())) return false;
    out = record->getID();
    return true;
}

bool CvlsNeoStorage::ResolveReferenceGuid(int32_t id, GUID& out) {
    auto mapped = m_GuidsByID.find(id);
    if (mapped != m_GuidsByID.end()) {
        CNeoPersist* record = m_Database->getObject(id);
        GUID own = GUID_NULL;
        if (record && record->getValue(kOwnGuidTag, kGuidDataType, &own) && own == mapped->second) {
            if (!IsLiveObjectRecord(record)) return false;
            out = own;
            return true;
        }
        auto back = m_IDsByGuid.find(mapped->second);
        if (back != m_IDsByGuid.end() && back->second == id) m_IDsByGuid.erase(back);
        m_GuidsByID.erase(mapped);
    }
    TNeoSwizzler<CNeoPersist> record;
    if (FAILED(FindObjectRecordByID(id, record)) || !record) return false;
    GUID own = GUID_NULL;
    if (!record->getValue(kOwnGuidTag, kGuidDataType, &own)) return false;
    MapRecordGuid(id, own);
    out = own;
    return true;
}

// ---- the change-set map ----------------------------------------------------------------

void CvlsNeoStorage::SetChangedEntry(const GUID& id, uint32_t qualifier, IvlsObject* object) {
    std::vector<IvlsObject*>& list = m_ChangedObjects[ChangedKey{id, qualifier}];
    if (list.size() == 1 && list.front() == object) return;
    std::vector<IvlsObject*> replaced;
    replaced.reserve(1);
    replaced.swap(list);
    list.push_back(object);
    object->AddRef();
    for (IvlsObject* old : replaced)
        if (old) old->Release();
}

IvlsObject* CvlsNeoStorage::FirstChanged(const GUID& id, uint32_t qualifier) {
    auto it = m_ChangedObjects.find(ChangedKey{id, qualifier});
    if (it == m_ChangedObjects.end() || it->second.empty()) return nullptr;
    return it->second.front();
}

// ---- adding and removing objects ---------------------------------------------------------

HRESULT CvlsNeoStorage::DoAddObjectChange(vlsID classID, vlsID objectID, BOOL addFlag, IvlsObject** object) {
    if (!object) return E_POINTER;
    DBGuardLock lock;
    return Answered(kSigDoAddObject, "Fatal error: Caught DB exception addObject", [&]() -> HRESULT {
        CvlsNeoClassMap::ClassData* data = nullptr;
        HRESULT hr = m_ClassMap.GetClassData(classID, true, &data);
        if (FAILED(hr)) return hr;
        if (!data || !data->m_pMeta) return kClassUnknown;
        if (!m_Database || !m_Database->isOpen()) return E_FAIL;
        // Lists come from files and imports: a GUID that a stored record
        // carries is never given to a second one.
        hr = GuidInUse(objectID);
        if (FAILED(hr)) return hr;

        TNeoSwizzler<CNeoPersist> record;
        if (!CNeoPersistBase::GetByClassID(record, data->m_NeoClassID, nullptr) || !record) return kClassUnknown;
        record->setValue(kOwnGuidTag, kGuidDataType, &objectID);
        record->setFlags(static_cast<uint16_t>(record->getFlags() & ~kClassRecordFlag));
        record->setFlags(static_cast<uint16_t>(record->getFlags() & ~kNewRecordFlag));
        try {
            m_Database->addObject(record.get(), true, 0);
        } catch (NeoError) {
            return kDiskOrKitError;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            Trace(kTraceFatal, "Fatal error: Caught DB exception addObject");
            return E_FAIL;
        }

        hr = S_OK;
        if (data->m_pMeta->InitRoutine)
            hr = data->m_pMeta->InitRoutine(record.get(), 0, addFlag ? 0 : -1, nullptr);
        if (FAILED(hr)) return hr;

        CvlsNeoObject* wrapper = nullptr;
        HRESULT made = NewTrackedWrapper(wrapper, kPtAddObjectWrapper, kSigDoAddObject, *this, record);
        if (FAILED(made)) return made;
        *object = static_cast<IvlsObjectWithNeoID*>(wrapper);
        SetChangedEntry(objectID, 0, *object);
        MapRecordGuid(record->getID(), objectID);
        return hr;
    });
}

HRESULT CvlsNeoStorage::UndoAddObjectChange(IvlsObject* object, BOOL addFlag) {
    if (!object) return E_POINTER;
    DBGuardLock lock;
    qo::zor::ComPtr<CvlsNeoObject> wrapper(OwnWrapper(object));
    if (!wrapper) return kForeignWrapper;
    CNeoPersist* record = wrapper->GetRecord();
    if (!record || !m_Database || !m_Database->isOpen()) return E_FAIL;
    const CNeoDatabase* holder = record->getDatabase();
    if (holder && holder != m_Database.get()) return kForeignWrapper;
    const int32_t id = record->getID();
    if (addFlag) {
        // The added record goes with what only it references; what another
        // record shares stays.
        std::set<int32_t> ids;
        static_cast<void>(qo::zor::ReportingOutOfMemory(kSigRemoveWithReferences, [&]() -> HRESULT {
            ids.insert(id);
            return RemoveRecordsWithReferences(ids);
        }));
    } else {
        try {
            m_Database->removeObject(record, true);
        } catch (NeoError) {
            return kDiskOrKitError;
        } catch (const std::bad_alloc&) {
            return qo::zor::OutOfMemory("virtual HRESULT CvlsNeoStorage::UndoAddObjectChange(IvlsObject*, BOOL)");
        } catch (...) {
            Trace(kTraceFatal, "Fatal error: Caught DB exception removeObject");
            return E_FAIL;
        }
    }
    auto byID = m_GuidsByID.find(id);
    if (byID != m_GuidsByID.end()) {
        const GUID guid = byID->second;
        m_GuidsByID.erase(byID);
        m_IDsByGuid.erase(guid);
    }
    return S_OK;
}

HRESULT CvlsNeoStorage::DoRemoveObjectChange(vlsID objectID, vlsID classID, IvlsObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    DBGuardLock lock;
    return Answered(kSigDoRemoveObject, "Fatal error: Caught DB exception removeObject", [&]() -> HRESULT {
        TNeoSwizzler<CNeoPersist> record;
        if (FAILED(ApplyLookup(objectID, classID, record))) return kNoSuchRecord;
        record->setTemporary(true);
        // From here every failure takes the mark back: a hidden record in
        // no list would be cleared by nothing.
        auto unmark = [&record] {
            try {
                record->setTemporary(false);
            } catch (...) {
                Trace(kTraceFatal, "Fatal error: Caught DB exception from setTemporary");
            }
        };
        CvlsNeoObject* wrapper = nullptr;
        HRESULT hr = NewTrackedWrapper(wrapper, kPtRemoveObjectWrapper, kSigDoRemoveObject, *this, record);
        if (FAILED(hr)) {
            unmark();
            return hr;
        }
        try {
            m_TemporaryObjects.push_back(wrapper);
        } catch (const std::bad_alloc&) {
            wrapper->Release();
            unmark();
            return qo::zor::OutOfMemory(kSigDoRemoveObject);
        }
        wrapper->AddRef();
        *object = static_cast<IvlsObjectWithNeoID*>(wrapper);
        return S_OK;
    });
}

// ---- modifying objects -------------------------------------------------------------------

HRESULT CvlsNeoStorage::DoModifyObjectChange(vlsID objectID, vlsID classID, DWORD count, const vlsAttributeID* ids,
                                             const vlsValue* newValues, vlsValue* oldValues, DWORD* failedIndex,
                                             IvlsObject** object) {
    if (!object || !failedIndex || (count > 0 && (!ids || !newValues || !oldValues))) return E_POINTER;
    DBGuardLock lock;
    // The object: the change set's wrapper, else a new one over the record.
    bool lookupFailed = false;
    HRESULT hr = Answered(kSigDoModifyObject, "Fatal error: Caught DB exception getObject", [&]() -> HRESULT {
        if (IvlsObject* known = FirstChanged(objectID, 0)) {
            known->AddRef();
            *object = known;
            return S_OK;
        }
        TNeoSwizzler<CNeoPersist> record;
        HRESULT found = ApplyLookup(objectID, classID, record);
        if (FAILED(found)) {
            lookupFailed = true;
            return found;
        }
        CvlsNeoObject* wrapper = nullptr;
        HRESULT made = NewTrackedWrapper(wrapper, kPtModifyObjectWrapper, kSigDoModifyObject, *this, record);
        if (FAILED(made)) return made;
        *object = static_cast<IvlsObjectWithNeoID*>(wrapper);
        SetChangedEntry(objectID, 0, *object);
        return S_OK;
    });
    if (FAILED(hr)) {
        if (*object) {
            (*object)->Release();
            *object = nullptr;
        }
        if (lookupFailed) {
            for (DWORD i = 0; i < count; ++i) {
                vlsClearValue(&oldValues[i]);
                std::memset(&oldValues[i], 0, sizeof(vlsValue));
            }
            *failedIndex = 0;
        }
        return hr;
    }

    IvlsObject* target = *object;
    DWORD i = 0;
    for (; i < count && SUCCEEDED(hr); ++i) {
        oldValues[i].type = newValues[i].type;
        hr = Answered(kSigDoModifyObject, "Fatal error: Caught DB exception setValue", [&]() -> HRESULT {
            if (newValues[i].type == kReferenceArrayType) {
                HRESULT fast = S_FALSE;
                if (CvlsNeoObject* own = OwnWrapper(target)) {
                    fast = OptimizeSetRefArrays(own, ids[i], &oldValues[i], &newValues[i], 0, nullptr, nullptr);
                    own->Release();
                }
                if (fast != S_FALSE) return fast;
            }
            HRESULT step = vlsGetValue(target, ids[i], &oldValues[i]);
            bool wrote = false;
            if (SUCCEEDED(step)) {
                step = vlsSetValue(target, ids[i], &newValues[i]);
                wrote = true;
            } else {
                Trace(kTraceFatal, "failed to get object's previous value before modifying");
                // A reference that cannot be read is written all the same.
                if (newValues[i].type == kReferenceType) {
                    step = vlsSetValue(target, ids[i], &newValues[i]);
                    wrote = true;
                }
            }
            if (wrote && FAILED(step)) Trace(kTraceFatal, "failed to modify object with set");
            return step;
        });
    }
    if (SUCCEEDED(hr)) return hr;

    const DWORD k = i - 1;  // the attribute that failed
    *failedIndex = k;
    for (DWORD j = k; j-- > 0;) {
        try {
            static_cast<void>(vlsSetValue(target, ids[j], &oldValues[j]));
        } catch (...) {
            Trace(kTraceFatal, "Fatal error: Caught DB exception setValue");
        }
        vlsClearValue(&oldValues[j]);
        std::memset(&oldValues[j], 0, sizeof(vlsValue));
    }
    // What was read for the failed attribute goes too: after a failure no
    // old value is handed back.
    vlsClearValue(&oldValues[k]);
    std::memset(&oldValues[k], 0, sizeof(vlsValue));
    target->Release();
    *object = nullptr;
    return hr;
}

// ---- renaming the object at the end of a reference path ----------------------------------

HRESULT CvlsNeoStorage::FollowChildPath(IvlsObject* from, const vlsChildPathEntry& step, IvlsObject** next) {
    *next = nullptr;
    GUID parent = GUID_NULL;
    HRESULT hr = from->GetID(&parent);
    if (FAILED(hr)) return kNoSuchRecord;
    auto cached = m_ChangedObjects.find(ChangedKey{parent, step.id});
    if (step.index == -1) {
        if (cached != m_ChangedObjects.end()) {
            if (cached->second.empty() || !cached->second.front()) return kNoSuchRecord;
            *next = cached->second.front();
            (*next)->AddRef();
            return S_OK;
        }
        qo::zor::ComPtr<IvlsObject> target;
        hr = from->GetReference(step.id, target.put());
        if (hr == E_OUTOFMEMORY) return hr;
        if (FAILED(hr) || !target) return kNoSuchRecord;
        GUID id = GUID_NULL;
        if (SUCCEEDED(target->GetID(&id)) && !FirstChanged(id, 0)) SetChangedEntry(id, 0, target.get());
        SetChangedEntry(parent, step.id, target.get());
        *next = target.detach();
        return S_OK;
    }

    const size_t index = static_cast<size_t>(step.index);
    if (cached != m_ChangedObjects.end()) {
        if (index >= cached->second.size() || !cached->second[index]) return kNoSuchRecord;
        *next = cached->second[index];
        (*next)->AddRef();
        return S_OK;
    }
    ULONG count = 0;
    hr = from->GetReferenceArray(step.id, 0, nullptr, &count);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr) || count == 0) return kNoSuchRecord;
    std::unique_ptr<IvlsObject*[]> elements(qo::zor::NewArrayNoThrow<IvlsObject*>(kPtAddChildPointerArray, count));
    if (!elements) return qo::zor::OutOfMemory(kSigDoAddChild);
    for (ULONG e = 0; e < count; ++e) elements[e] = nullptr;
    ULONG fetched = 0;
    hr = from->GetReferenceArray(step.id, count, elements.get(), &fetched);
    if (fetched > count) fetched = count;
    if (FAILED(hr)) {
        ReleaseFrom(elements.get(), 0, count);
        return hr == E_OUTOFMEMORY ? hr : kNoSuchRecord;
    }
    // The list takes over the references the array handed out; from the
    // first element it holds, nothing is released here.
    std::vector<IvlsObject*> list;
    try {
        list.reserve(fetched);
    } catch (...) {
        ReleaseFrom(elements.get(), 0, count);
        throw;
    }
    for (ULONG e = 0; e < fetched; ++e)
        if (elements[e]) list.push_back(elements[e]);
    ReleaseFrom(elements.get(), fetched, count);
    std::vector<IvlsObject*>& slot = m_ChangedObjects[ChangedKey{parent, step.id}];
    slot.swap(list);
    for (IvlsObject* element : slot) {
        GUID id = GUID_NULL;
        if (SUCCEEDED(element->GetID(&id)) && !FirstChanged(id, 0)) SetChangedEntry(id, 0, element);
    }
    if (index >= slot.size()) return kNoSuchRecord;
    *next = slot[index];
    (*next)->AddRef();
    return S_OK;
}

HRESULT CvlsNeoStorage::DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count,
                                               const vlsChildPathEntry* path, IvlsObject** child) {
    if (!child) return E_POINTER;
    *child = nullptr;
    if (count > 0 && !path) return E_POINTER;
    for (DWORD i = 0; i < count; ++i)
        if (path[i].index < -1) return E_INVALIDARG;
    DBGuardLock lock;
    qo::zor::ComPtr<IvlsObject> current;
    bool renaming = false;
    HRESULT hr = Answered(kSigDoAddChild, "Fatal error: Caught DB exception addChildObject", [&]() -> HRESULT {
        if (IvlsObject* known = FirstChanged(parentID, 0)) {
            current = qo::zor::ComPtr<IvlsObject>::Share(known);
        } else {
            TNeoSwizzler<CNeoPersist> record;
            HRESULT found = ApplyLookup(parentID, GUID_NULL, record);
            if (FAILED(found)) return found;
            CvlsNeoObject* wrapper = nullptr;
            HRESULT made = NewTrackedWrapper(wrapper, kPtAddChildParentWrapper, kSigDoAddChild, *this, record);
            if (FAILED(made)) return made;
            current.reset(static_cast<IvlsObjectWithNeoID*>(wrapper));
            SetChangedEntry(parentID, 0, current.get());
        }
        for (DWORD i = 0; i < count; ++i) {
            qo::zor::ComPtr<IvlsObject> next;
            HRESULT step = FollowChildPath(current.get(), path[i], next.put());
            if (FAILED(step)) return step;
            current = std::move(next);
        }

        GUID previous = GUID_NULL;
        const bool hadID = SUCCEEDED(current->GetID(&previous));
        if (!hadID || previous != childID) {
            // The child GUID must not name another object.
            IvlsObject* holder = FirstChanged(childID, 0);
            if (holder && holder != current.get()) return E_INVALIDARG;
            HRESULT free = GuidInUse(childID);
            if (FAILED(free)) return free;
        }
        renaming = true;
        HRESULT renamed = current->SetGuid(kOwnGuidTag, childID);
        if (SUCCEEDED(renamed) && (!hadID || previous != childID)) {
            // The old GUID names nothing any more, the new one this record.
            if (hadID && FirstChanged(previous, 0) == current.get()) {
                auto entry = m_ChangedObjects.find(ChangedKey{previous, 0});
                std::vector<IvlsObject*> held;
                held.swap(entry->second);
                m_ChangedObjects.erase(entry);
                for (IvlsObject* o : held)
                    if (o) o->Release();
            }
            if (CvlsNeoObject* own = OwnWrapper(current.get())) {
                if (CNeoPersist* record = own->GetRecord()) MapRecordGuid(record->getID(), childID);
                own->Release();
            }
        }
        SetChangedEntry(childID, 0, current.get());
        return renamed;
    });
    // Only the rename's own failure still hands the object out.
    if (current && renaming && FirstChanged(childID, 0) == current.get()) *child = current.detach();
    return hr;
}

// ---- reference arrays by record ids --------------------------------------------------------

HRESULT CvlsNeoStorage::OptimizeSetRefArrays(CvlsNeoObject* object, vlsAttributeID id, vlsValue* previous,
                                             const vlsValue* newValue, ULONG count, LONG* ids, LONG* neoClassIds) {
    if (!object || !previous) return S_FALSE;
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return S_FALSE;
    const vlsAttributeID tag = vlsAttributeIDExternalToInternal(id);
    ULONG stored = 0;
    if (FAILED(object->GetReferenceArrayCount(tag, &stored))) return S_FALSE;
    const ULONG newCount = newValue ? newValue->count : count;
    if (stored == 0 || newCount == 0) return S_FALSE;
    if (newValue ? !newValue->refArray : !ids) return S_FALSE;

    std::unique_ptr<LONG[]> storedIDs(qo::zor::NewArrayNoThrow<LONG>(kPtRefArraysStoredIDs, stored));
    if (!storedIDs) return qo::zor::OutOfMemory(kSigOptimizeSetRefArrays);
    ULONG read = 0;
    if (FAILED(object->GetRawIDReferenceArray(tag, stored, storedIDs.get(), &read))) return S_FALSE;
    stored = read < stored ? read : stored;

    std::unique_ptr<LONG[]> resolved;
    LONG* newIDs = ids;
    if (newValue) {
        resolved.reset(qo::zor::NewArrayNoThrow<LONG>(kPtRefArraysNewIDs, newCount));
        if (!resolved) return qo::zor::OutOfMemory(kSigOptimizeSetRefArrays);
        for (ULONG i = 0; i < newCount; ++i) {
            int32_t recordID = 0;
            if (!ResolveReferenceID(newValue->refArray[i].id, recordID)) return S_FALSE;
            resolved[i] = recordID;
        }
        newIDs = resolved.get();
    }

    // Checked size, and every byte zero but each record's GUID and, in its
    // word, the stored record id (an undo writes the ids back as they were).
    size_t bytes = 0;
    try {
        bytes = qo::zor::SafeInteger::Multiply(stored, sizeof(vlsReference));
    } catch (...) {
        bytes = static_cast<size_t>(INT32_MAX) + 1;
    }
    void* block = bytes <= static_cast<size_t>(INT32_MAX) ? vlsAllocString(static_cast<int32_t>(bytes)) : nullptr;
    if (!block) {
        previous->count = 0;
        previous->ptr = nullptr;
        return qo::zor::OutOfMemory(kSigOptimizeSetRefArrays);
    }
    std::memset(block, 0, bytes);
    auto* references = static_cast<vlsReference*>(block);
    for (ULONG i = 0; i < stored; ++i) {
        if (!ResolveReferenceGuid(storedIDs[i], references[i].id)) {
            vlsFreeString(block);
            previous->count = 0;
            previous->ptr = nullptr;
            return S_FALSE;
        }
        references[i].word = static_cast<uint32_t>(storedIDs[i]);
    }
    const HRESULT written = object->SetIDReferenceArray(tag, newCount, newIDs, neoClassIds, stored, references);
    if (written != S_OK) {
        vlsFreeString(block);
        previous->count = 0;
        previous->ptr = nullptr;
        // Out of memory was reported where it happened: the write failed,
        // and the ordinary way would not do better.
        return written == E_OUTOFMEMORY ? written : S_FALSE;
    }
    previous->count = stored;
    previous->refArray = references;
    return S_OK;
}
