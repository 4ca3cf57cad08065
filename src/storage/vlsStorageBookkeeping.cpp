// Bookkeeping of live wrappers and record ids, the record lookups by id, the
// attribute change entry, the recursive removal and the database release.
#include <cstring>
#include <memory>
#include <new>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "vlsChangeList.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

using namespace vls_storage;

namespace {

// The value is the top three bits of a 16-bit tag: tags 0xC000 to 0xDFFF give 6, because 0xC000 >>
// 13 is 6.
constexpr uint32_t kReferenceArrayKind = 6;

bool IsReferenceArrayMember(const CNeoMember* m) noexcept { return ((m->getTag() >> 13) & 0x7) == kReferenceArrayKind; }

// The first member of the record's class (inherited ones first), null for
// a record without a metaclass.
CNeoMember* FirstMember(CNeoPersist* record) {
    CNeoMetaClassBase* meta = record->getMetaClass();
    CNeoRecordMember* members = meta ? meta->getMembers() : nullptr;
    return members ? members->getFirst() : nullptr;
}

// A reference member that holds a reference (id not 0).
bool ReadReference(CNeoPersist* record, const CNeoMember* m, CNeoIDSwizzler& ref) {
    // False covers both a member that cannot be read and one holding id 0, so callers skip the two
    // alike.
    return record->getValue(m->getTag(), kNeoIDSwizzlerDataType, &ref) && ref.get() != 0;
}

// The ids a reference-array blob holds (size / 4, rounded down).
HRESULT ReadIDs(CNeoPersist* record, NeoTag tag, const char* point, const char* signature,
                std::unique_ptr<int32_t[]>& ids, size_t& count) {
    // Cleared first, so each early S_OK below leaves the caller's loop over the ids with nothing
    // to do.
    count = 0;
    ENeoBlob* blob = nullptr;
    if (!record->getValue(tag, kNeoBlobDataType, &blob) || !blob) return S_OK;
    // A blob of 10 bytes gives 2 ids, and its last 2 bytes are ignored. A blob under 4 bytes
    // counts as empty.
    const size_t n = blob->getLength() / 4;
    if (n == 0) return S_OK;
    ids.reset(qo::zor::NewArrayNoThrow<int32_t>(point, n));
    if (!ids) return qo::zor::OutOfMemory(signature);
    // Copied rather than cast in place, so the caller's array stays valid on its own whatever
    // later happens to the record or its blob.
    std::memcpy(ids.get(), blob->data(), n * 4);
    count = n;
    return S_OK;
}

}  // namespace

// ---- outbound wrappers ---------------------------------------------------------------

HRESULT CvlsNeoStorage::AddOutboundObject(CvlsNeoObject* object) {
    DBGuardLock lock;
    if (qo::zor::TestHookFails(kPtAddOutbound)) return qo::zor::OutOfMemory(kSigAddOutbound);
    return qo::zor::ReportingOutOfMemory(kSigAddOutbound, [&] {
        // Adding the same wrapper twice leaves one entry, so a single RemoveOutboundObject forgets
        // it. No reference is taken here: the entry does not keep the wrapper alive.
        m_OutboundObjects[object] = true;
        return S_OK;
    });
}

HRESULT CvlsNeoStorage::RemoveOutboundObject(CvlsNeoObject* object) {
    DBGuardLock lock;
    // Erasing a wrapper that was not entered does nothing, and the answer is still S_OK.
    m_OutboundObjects.erase(object);
    return S_OK;
}

void CvlsNeoStorage::AddOutboundClass(CvlsNeoClass* cls) {
    DBGuardLock lock;
    m_OutboundClasses.insert(cls);  // std::bad_alloc fails the view's construction
}

void CvlsNeoStorage::RemoveOutboundClass(CvlsNeoClass* cls) {
    DBGuardLock lock;
    m_OutboundClasses.erase(cls);
}

// ---- record ids ------------------------------------------------------------------------

int32_t CvlsNeoStorage::TranslateObjectID(int32_t id) {
    // The translation is a single step. With 5 mapped to 9 and 9 to 12, asking for 5 gives 9; an
    // id without an entry comes back unchanged.
    DBGuardLock lock;
    auto it = m_IDTranslation.find(id);
    return it == m_IDTranslation.end() ? id : it->second;
}

GUID CvlsNeoStorage::GetGuidForID(int32_t id) {
    DBGuardLock lock;
    // Answers from the cache alone, without reading the database: GUID_NULL means that no pair is
    // cached, not that the record has no GUID. A failed bracket or revert empties this cache.
    auto it = m_GuidsByID.find(id);
    return it == m_GuidsByID.end() ? GUID_NULL : it->second;
}

// Keeps the two maps a one-to-one pairing. With 1-A and 2-B cached, mapping 1 to B first drops A's
// entry, then 2's entry, and leaves only 1-B in both directions.
void CvlsNeoStorage::MapRecordGuid(int32_t id, const GUID& guid) {
    if (id == 0) return;
    DBGuardLock lock;
    // Drop the pairs either side held before, so no reverse entry goes stale.
    auto byID = m_GuidsByID.find(id);
    if (byID != m_GuidsByID.end()) {
        auto back = m_IDsByGuid.find(byID->second);
        // The reverse entry goes only if it still points back to this id; otherwise it belongs to
        // another pair and must stay.
        if (back != m_IDsByGuid.end() && back->second == id) m_IDsByGuid.erase(back);
    }
    auto byGuid = m_IDsByGuid.find(guid);
    if (byGuid != m_IDsByGuid.end()) {
        auto back = m_GuidsByID.find(byGuid->second);
        if (back != m_GuidsByID.end() && back->second == guid) m_GuidsByID.erase(back);
    }
    m_GuidsByID[id] = guid;
    m_IDsByGuid[guid] = id;
}

// ---- lookups by record id --------------------------------------------------------------

HRESULT CvlsNeoStorage::FindObjectRecordByID(long id, TNeoSwizzler<CNeoPersist>& out) {
    return FindRecordByID(id, kConfiguredClassID, true, out);
}

HRESULT CvlsNeoStorage::FindRecordByID(long id, long neoClassID, bool includeSubclasses,
                                       TNeoSwizzler<CNeoPersist>& out) {
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    try {
        // The kit's lookup by id answers as a select with an exact id key,
        // without building the key: this is the hot path of every read by id.
        TNeoSwizzler<CNeoPersist> found;
        // Ids are 32 bits wide throughout the storage, so the cast cuts a wider long down to that
        // size before the kit sees it.
        if (!m_Database->findObject(found, static_cast<NeoID>(static_cast<int32_t>(id)),
                                    static_cast<NeoClassID>(neoClassID), includeSubclasses) ||
            !found)
            return kNoSuchRecord;
        // A record parked for removal carries the temporary flag, so it looks absent to every
        // caller even though the kit still has it. Class records are hidden the same way.
        if (found->getFlags() & (kClassRecordFlag | kTemporaryRecordFlag)) return kNoSuchRecord;
        // Assigned only after the flag test, so on failure the caller's swizzler keeps what it
        // held.
        out = found;
        return S_OK;
    } catch (NeoError) {
        // A kit error gives the same answer as an unknown id, so callers cannot tell the two apart
        // by the result.
        return kNoSuchRecord;
    }
}

HRESULT CvlsNeoStorage::InternalGetObject(int32_t neoID, CvlsNeoObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    // The id is translated here and not in the lookup itself; callers that go straight to
    // FindRecordByID must pass the id the record has now.
    HRESULT hr = FindObjectRecordByID(TranslateObjectID(neoID), record);
    if (FAILED(hr)) return hr;
    GUID id = GUID_NULL;
    record->getValue(kNeoOwnGuidTag, kNeoGuidDataType, &id);
    // Cached under the record's own id, since neoID may be an older one that was translated above.
    MapRecordGuid(record->getID(), id);
    return qo::zor::NewOrReport(*object, kPtInternalGetObject, kSigInternalGetObject, *this, record);
}

// ---- the change entry --------------------------------------------------------------------

HRESULT CvlsNeoStorage::RecordAttributeChange(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                                              const vlsValue* newValue) {
    DBGuardLock lock;
    if (!m_pChangeList) return E_OUTOFMEMORY;  // the out-of-memory lockdown left no list
    // The list keeps external attribute ids. UndoModifyObjectChange converts them back, so an
    // internal id stored here would be undone on the wrong attribute.
    return m_pChangeList->AppendModifyObject(object, vlsAttributeIDInternalToExternal(id), oldValue, newValue, 0);
}

// ---- records that reference others -------------------------------------------------------

HRESULT CvlsNeoStorage::AddObjRefsToEnsureSet(TNeoSwizzler<CNeoPersist>& record, std::set<int32_t>& ids) {
    if (!record) return S_OK;
    return qo::zor::ReportingOutOfMemory(kSigEnsureSet, [&]() -> HRESULT {
        // Collects only the direct references of this record and adds them to what the set already
        // holds. Going further down the graph is up to the caller.
        for (CNeoMember* m = FirstMember(record.get()); m; m = m->getNext()) {
            if (m->getDataType() == kNeoIDSwizzlerDataType) {
                CNeoIDSwizzler ref;
                if (!ReadReference(record.get(), m, ref)) continue;
                CNeoPersist* target = ref.getObject() ? ref.getObject() : ref.getIDSwizzlerObject(m_Database.get());
                qo::zor::TestHookPoint(kPtEnsureSetRef);
                // The target's own id is preferred; if no target can be loaded, the stored id goes
                // in instead, so the reference is not lost.
                ids.insert(target ? target->getID() : ref.get());
            } else if (IsReferenceArrayMember(m)) {
                std::unique_ptr<int32_t[]> array;
                size_t count = 0;
                HRESULT hr = ReadIDs(record.get(), m->getTag(), kPtEnsureSetArray, kSigEnsureSet, array, count);
                if (FAILED(hr)) return hr;
                for (size_t i = 0; i < count; ++i) {
                    qo::zor::TestHookPoint(kPtEnsureSetRef);
                    // Array elements go in as stored: no target is loaded, and an element of 0 is
                    // kept too.
                    ids.insert(array[i]);
                }
            }
        }
        return S_OK;
    });
}

// Removes depth first: everything the record references goes before the record itself. The set is
// shared by the whole walk, so start with an empty one. For A and B referencing each other,
// starting at A, B finds A already visited, B is removed, then A.
HRESULT CvlsNeoStorage::RecursivelyRemoveObject(CNeoPersist* record, std::set<int32_t>& visited) {
    if (!record) return E_POINTER;
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    // Class records, dictionary records and records removed in an open
    // change set are never deleted by following a reference.
    auto keep = [](CNeoPersist* r) {
        // Tested on referenced targets only; the record the caller passes in is removed whatever
        // its flags.
        return (r->getFlags() & (kClassRecordFlag | kTemporaryRecordFlag)) != 0 ||
               r->getClassID() == kDictionaryClassID;
    };
    HRESULT first = S_OK;
    // Only the first failure is kept. The walk goes on past it and the record is still removed, so
    // a failing result does not mean that nothing was deleted.
    auto note = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    try {
        const int32_t id = record->getID();
        if (visited.count(id)) return S_OK;
        qo::zor::TestHookPoint(kPtRemoveVisit);
        // Marked before its references are followed; marking afterwards would let a cycle recurse
        // without end.
        visited.insert(id);
        for (CNeoMember* m = FirstMember(record); m; m = m->getNext()) {
            if (m->getDataType() == kNeoIDSwizzlerDataType) {
                CNeoIDSwizzler ref;
                if (!ReadReference(record, m, ref)) continue;
                CNeoPersist* target = ref.getIDSwizzlerObject(m_Database.get());
                if (target && !keep(target)) note(RecursivelyRemoveObject(target, visited));
            } else if (IsReferenceArrayMember(m)) {
                std::unique_ptr<int32_t[]> array;
                size_t count = 0;
                HRESULT hr = ReadIDs(record, m->getTag(), kPtRemoveArray, kSigRemove, array, count);
                // This return comes before the removal, so the record stays, while targets reached
                // through earlier members may already be gone.
                if (FAILED(hr)) return hr;
                for (size_t i = 0; i < count; ++i) {
                    TNeoSwizzler<CNeoPersist> target;
                    // The result is not needed: an id that finds no record leaves the target
                    // empty, and the next line skips it.
                    FindRecordByNeoID(m_Database.get(), array[i], kConfiguredClassID, true, target);
                    if (target && !keep(target.get())) note(RecursivelyRemoveObject(target.get(), visited));
                }
            }
        }
        // Last, because the loop above still reads the record's members.
        m_Database->removeObject(record, true);
    } catch (NeoError) {
        // Each level of the recursion catches its own exceptions, so a failure in a nested removal
        // reaches the level above as a result and does not stop its walk.
        return kDiskOrKitError;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigRemove);
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception removeObject");
        return E_FAIL;
    }
    return first;
}

// ---- class records --------------------------------------------------------------------

HRESULT CvlsNeoStorage::CreateClassRecords(const std::set<CvlsNeoClassMap::ClassData*>& entries) {
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    // The record of the entry under way: one that cannot be finished is
    // taken back, so that no class record stands unfindable by its GUID.
    TNeoSwizzler<CNeoPersist> unfinished;
    try {
        for (CvlsNeoClassMap::ClassData* entry : entries) {
            if (!entry) continue;
            // A class whose module cannot load has no init routine to call.
            if (!entry->m_pMeta) {
                HRESULT hr = m_ClassMap.LoadClassDictionary(entry);
                // Success is judged by the metaclass, not by the result: a load that reports
                // success without supplying one still ends in E_FAIL.
                if (!entry->m_pMeta) return FAILED(hr) ? hr : E_FAIL;
            }
            TNeoSwizzler<CNeoPersist> record;
            if (!CNeoPersistBase::GetByClassID(record, entry->m_NeoClassID, nullptr) || !record) continue;
            // The GUID before the add: the add files the record under it or
            // leaves it unstored.
            record->setValue(kNeoOwnGuidTag, kNeoGuidDataType, &entry->m_Guid);
            m_Database->addObject(record.get(), true, 0);
            // Set only after the add returned, so a throwing add leaves nothing for the handlers
            // to take back.
            unfinished = record;
            m_ClassMap.UpdateClassCacheEntry(entry->m_NeoClassID, record->getID());
            // This flag makes FindRecordByID pass over the record and keeps
            // RecursivelyRemoveObject from deleting it through a reference.
            record->setFlags(static_cast<uint16_t>((record->getFlags() | kClassRecordFlag) & ~kNewRecordFlag));
            if (entry->m_pMeta->InitRoutine) entry->m_pMeta->InitRoutine(record.get(), 1, 0, nullptr);
            // Written again because the init routine has had the record in between; whatever it
            // set, the record ends with the entry's GUID.
            record->setValue(kNeoOwnGuidTag, kNeoGuidDataType, &entry->m_Guid);
            // Cleared before the possible commit below, so that a failure there does not take back
            // a finished record.
            unfinished = nullptr;
            entry->m_bChanged = 0;
            // The commit comes when the count passes the limit: with a limit of 100, the 101st
            // change triggers it. Inside an open bracket CommitDatabase does not commit.
            if (++m_UncommittedCount > m_UncommittedLimit) CommitDatabase();
        }
    } catch (NeoError) {
        // Only the entry under way is taken back; class records finished earlier in the loop stay.
        RemoveQuietly(m_Database.get(), unfinished.get());
        return kDiskOrKitError;
    } catch (const std::bad_alloc&) {
        RemoveQuietly(m_Database.get(), unfinished.get());
        return qo::zor::OutOfMemory(kSigCreateClassRecords);
    } catch (...) {
        RemoveQuietly(m_Database.get(), unfinished.get());
        Trace(0x1, "Fatal error: Caught DB exception addObject");
        return E_FAIL;
    }
    return S_OK;
}

// ---- downgrade leftovers -----------------------------------------------------------------

HRESULT CvlsNeoStorage::ReleaseDowngradedObjects() {
    DBGuardLock lock;
    // Exactly the map's reference: another holder keeps its own.
    for (auto& entry : m_WrittenBackObjects) {
        if (IvlsObject* object = entry.second.object) {
            // Cleared before the Release, so code that the Release runs cannot find the pointer
            // here and release it a second time.
            entry.second.object = nullptr;
            object->Release();
        }
    }
    m_WrittenBackObjects.clear();
    return S_OK;
}

// ---- releasing the database --------------------------------------------------------------

HRESULT CvlsNeoStorage::ReleaseDatabase() {
    DBGuardLock lock;
    // Given up with the database: the next opening of this file needs it.
    m_ClassMap.CloseCacheFile();
    return CloseDatabase();
}

HRESULT CvlsNeoStorage::CloseDatabase() {
    DBGuardLock lock;
    // Closing twice, or before any opening, succeeds and does nothing.
    if (!m_Database || !m_Database->isOpen()) return S_OK;
    TNeoSwizzler<CNeoContainerLocation> location = m_Database->getContainerLocation();
    // Detached while the database is still open, so the location does not go on pointing at a
    // closed one.
    if (location) location->setTargetDatabase(nullptr);
    m_NewClassRecords.clear();
    // The database object itself is kept, which is why the other methods test isOpen as well as
    // the pointer.
    m_Database->close(0);
    return S_OK;
}

HRESULT CvlsNeoStorage::UnregisterMetaClass(long neoClassID) {
    DBGuardLock lock;
    // An unknown id fails, so a second call for the same class answers E_FAIL. Only the
    // registration goes; the class's records are not touched.
    CNeoMetaClassBase* meta = CNeoMetaClassBase::FindByID(static_cast<NeoClassID>(neoClassID));
    if (!meta) return E_FAIL;
    CNeoMetaClassBase::Unregister(meta);
    return S_OK;
}
