// Class records: ensuring that every class has exactly one record of its own
// in the database (found, rebuilt after a schema change, or made), the
// removal of records together with what only they reference, and the class
// wrappers and class enumerations handed out over those records.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/RunTimer.h"
#include "vls/vlsErrors.h"
#include "vls/vlsIds.h"
#include "vlsClass.h"
#include "vlsEnumID.h"
#include "vlsEnumIDSequence.h"
#include "vlsNeoAccess.h"
#include "vlsNeoQuery.h"
#include "vlsQuery.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsString.h"

using namespace vls_storage;

namespace {

// The two methods timed in this file, EnsureNeoClassesForQuery and EnsureAllChangedClasses, hand
// this same slot and the lock below it to their ScopedRunTimer.
std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

using TextHolder = std::unique_ptr<WCHAR, void (*)(void*)>;

// A checksum that cannot be written only makes the next start rebuild the
// class cache; out of memory, reported already, is the caller's failure.
HRESULT RefreshCacheChecksum(CvlsNeoClassMap& map) {
    return map.UpdateCacheChecksum() == E_OUTOFMEMORY ? E_OUTOFMEMORY : S_OK;
}

// The first record of kit class `neoClassID` itself (no subclasses) whose
// member `tag` equals *value under the exact-match key `keyClass`.
void FindOwnRecord(CNeoDatabase* db, int32_t neoClassID, uint32_t keyClass, uint32_t tag, const void* value,
                   TNeoSwizzler<CNeoPersist>& out) {
    // Cleared first, because callers get no result code and judge by the handle: no key and no
    // match both leave it null. A NeoError from the search passes through to the caller.
    out = nullptr;
    TNeoSwizzler<CNeoKeyBase> key;
    if (!CNeoKeyBase::GetByClassID(key, keyClass, tag, value, 2) || !key) return;
    CNeoSelect select(static_cast<NeoClassID>(neoClassID), false, key.get(), nullptr);
    if (!db->findObject(out, select, -1)) out = nullptr;
}

// A matching record number is not proof enough, since numbers can come from a stale cache. The
// record must carry the class flag and hold this very GUID; a null record or an unreadable GUID
// counts as no match.
bool IsClassRecordOf(CNeoPersist* record, const GUID& classID) {
    if (!record || !(record->getFlags() & kClassRecordFlag)) return false;
    GUID own = GUID_NULL;
    return record->getValue(kOwnGuidTag, kGuidDataType, &own) && own == classID;
}

// Records that a removal never takes because a reference led to them.
bool IsProtectedRecord(CNeoPersist* record) {
    return (record->getFlags() & (kClassRecordFlag | kTemporaryRecordFlag)) != 0 ||
           record->getClassID() == kDictionaryClassID;
}

}  // namespace

bool vls_storage::OwnQuery(IvlsQuery* query, CvlsNeoQuery** own) {
    *own = nullptr;
    // No query at all is valid and gives true with *own null; false is kept for a query object of
    // another implementation. When *own is set, it carries the reference taken by QueryInterface,
    // and the caller must release it.
    if (!query) return true;
    void* raw = nullptr;
    // The void pointer is read back as the IvlsQuery2 interface and then moved to the whole
    // object. Casting it straight to CvlsNeoQuery could give a wrong address if that interface is
    // not the object's first base.
    if (FAILED(query->QueryInterface(CLSID_vlsNeoQuery, &raw)) || !raw) return false;
    *own = static_cast<CvlsNeoQuery*>(static_cast<IvlsQuery2*>(raw));
    return true;
}

// ---- ensuring classes --------------------------------------------------------------------

HRESULT CvlsNeoStorage::EnsureClass(int32_t neoClassID, TNeoSwizzler<CNeoPersist>* out, bool commit, bool create) {
    // Searches by cached id, then by GUID, drops a record whose class has changed, and makes a new
    // one if none is left and create is set. With create false a missing record is not an error:
    // the result can be S_OK while the handle is null, so callers must test both.
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> local;
    TNeoSwizzler<CNeoPersist>& record = out ? *out : local;
    record = nullptr;

    CvlsNeoClassMap::ClassData* data = nullptr;
    HRESULT hr = m_ClassMap.GetClassData(neoClassID, true, &data);
    if (FAILED(hr)) return hr;
    if (!data) return VLS_E_CLASS_NOT_FOUND;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    CNeoDatabase* db = m_Database.get();

    // Stays true after a changed record was removed as well, so that case runs on into the
    // creation below just like a class that had no record.
    bool missing = true;
    try {
        TNeoSwizzler<CNeoPersist> found;
        bool byGuid = false;
        // The cache beside the database is not restored with a backup or a
        // checkpoint, so a cached id may name another record by now.
        if (data->m_RecordID != 0) {
            const int32_t id = data->m_RecordID;
            FindOwnRecord(db, data->m_NeoClassID, kI32KeyClass, kRecordIDTag, &id, found);
            if (found && !IsClassRecordOf(found.get(), data->m_Guid)) found = nullptr;
        }
        if (!found) {
            FindOwnRecord(db, data->m_NeoClassID, kGuidKeyClass, kOwnGuidTag, &data->m_Guid, found);
            byGuid = true;
        }
        if (found && data->m_bChanged) {
            // The old record goes, with what only it references.
            data->m_bChanged = 0;
            std::set<int32_t> ids;
            const HRESULT removed = qo::zor::ReportingOutOfMemory(kSigRemoveWithReferences, [&]() -> HRESULT {
                ids.insert(found->getID());
                return RemoveRecordsWithReferences(ids);
            });
            // Removal can fail after the old record itself has gone, for instance because another
            // id was left over. Then creation may go on. While the old record is still stored, the
            // changed mark is put back so that the next call tries again.
            if (FAILED(removed) && found->isStored()) {
                // A second class record must never stand beside the old one.
                data->m_bChanged = 1;
                return removed;
            }
            if (commit) hr = CommitDatabase();
        } else if (found) {
            missing = false;
            // Finding the record by GUID means the cached id was absent or wrong. The entry is
            // corrected here so that the next call can use the id search.
            if (byGuid) {
                (void)m_ClassMap.UpdateClassCacheEntry(data->m_NeoClassID, found->getID());
                if (commit) hr = RefreshCacheChecksum(m_ClassMap);
            }
            record = found;
        }
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigRemoveWithReferences);
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception findObject");
        return E_FAIL;
    }
    if (!missing || !create) return hr;

    // A class whose module did not load has no routine to initialise its record.
    if (!data->m_pMeta) return E_FAIL;
    TNeoSwizzler<CNeoPersist> fresh;
    // If the kit makes no record, the method ends here with the result so far, which may be
    // success, and with a null handle.
    if (!CNeoPersistBase::GetByClassID(fresh, data->m_NeoClassID, nullptr) || !fresh) return hr;
    {
        DBGuardLock nested;
        try {
            // The GUID before the add: the add files the record under it or
            // leaves it unstored.
            fresh->setValue(kOwnGuidTag, kGuidDataType, &data->m_Guid);
            db->addObject(fresh.get(), true, 0);
        } catch (NeoError) {
            return kDiskOrKitError;
        } catch (...) {
            Trace(0x1, "Fatal error: Caught DB exception addObject");
            return E_FAIL;
        }
        try {
            (void)m_ClassMap.UpdateClassCacheEntry(data->m_NeoClassID, fresh->getID());
            // The class flag is what IsClassRecordOf and IsProtectedRecord look for. Without it
            // the cached id would be rejected on the next call, and a removal that reached this
            // record through a reference could take it.
            fresh->setFlags(static_cast<uint16_t>((fresh->getFlags() | kClassRecordFlag) & ~kNewRecordFlag));
            if (data->m_pMeta->InitRoutine) data->m_pMeta->InitRoutine(fresh.get(), 1, 0, nullptr);
            // Written a second time because the init routine had the record in its hands and may
            // have changed the GUID that later searches depend on.
            fresh->setValue(kOwnGuidTag, kGuidDataType, &data->m_Guid);
        } catch (...) {
            // A class record that cannot be finished is not left behind.
            RemoveQuietly(db, fresh.get());
            throw;
        }
        // The new record fits the present schema. If the mark stayed set, the next call would take
        // this record for the outdated one and remove it.
        data->m_bChanged = 0;
        ++m_UncommittedCount;
        // The class record and the records its routine made for it (ids are
        // handed out in order, under the database lock held here): a commit
        // of class records alone takes them all.
        bool filed = true;
        try {
            // If the class record got id 120 and its routine added 121 and 122, getNextID gives
            // 123 and the loop files 120 to 122. Ids without an object are skipped.
            for (NeoID id = fresh->getID(); id < db->getNextID(); ++id)
                if (CNeoPersist* made = db->getObject(id)) m_NewClassRecords.push_back(made);
        } catch (const std::bad_alloc&) {
            filed = false;  // then the whole pending work is committed, as before
        }
        // Past the limit the whole database is committed even when the caller asked for no commit:
        // with a limit of 100, the 101st uncommitted class record triggers it. An incomplete list
        // of new records also rules out the narrower commit below.
        if (m_UncommittedCount > m_UncommittedLimit || (commit && !filed)) {
            hr = CommitDatabase();
            if (SUCCEEDED(hr)) hr = RefreshCacheChecksum(m_ClassMap);
        } else if (commit) {
            // Only the class record: a caller's pending objects and values
            // become durable with that caller's own commit, never with this.
            hr = CommitNewClassRecords();
            if (SUCCEEDED(hr)) hr = RefreshCacheChecksum(m_ClassMap);
        }
    }
    // Handed out even if the commit above failed, since the record is already in the database by
    // then. The caller has to go by the result code.
    record = fresh;
    return hr;
}

// Works depth first, the class before its subclasses, and stops at the first failure; records
// ensured up to then stay. It passes commit as false, so the caller must commit afterwards. The
// guard is taken again at each level of the recursion and so has to be re-entrant.
HRESULT CvlsNeoStorage::EnsureClassAndSubclasses(CvlsNeoClassMap::ClassData* classData, bool create) {
    if (!classData) return E_POINTER;
    DBGuardLock lock;
    HRESULT hr = EnsureClass(classData->m_NeoClassID, nullptr, false, create);
    for (size_t i = 0; SUCCEEDED(hr) && i < classData->m_Subclasses.size(); ++i)
        hr = EnsureClassAndSubclasses(classData->m_Subclasses[i], create);
    return hr;
}

// Remembers by its rendered text which query was already ensured, and skips the work the next
// time. The class number and the subclass flag are not part of that key, so they must be the ones
// the query itself states, as both calls from InternalEnumClasses make sure.
HRESULT CvlsNeoStorage::EnsureNeoClassesForQuery(int32_t neoClassID, bool includeSubclasses, CvlsNeoQuery* query) {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::EnsureNeoClassesForQuery", s_RunTimer, s_CS);
    DBGuardLock lock;
    WCHAR* rendered = nullptr;
    // A failure here, or the E_POINTER for a null query, only means that the query has no name.
    // The class lookup below overwrites hr, so it does not end the call.
    HRESULT hr = query ? vlsConvertNeoQueryToString(&query->Record(), &rendered) : E_POINTER;
    const TextHolder text(rendered, vlsFreeString);
    // Only a text that was really rendered names the query; one that could
    // not be rendered is ensured every time and never recorded.
    std::u16string key;
    const bool named = SUCCEEDED(hr) && text;
    if (named) {
        hr = qo::zor::ReportingOutOfMemory(kSigEnsureQuery, [&]() -> HRESULT {
            key = text.get();
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        if (m_EnsuredQueries.count(key)) return hr;
    }

    if (includeSubclasses) {
        CvlsNeoClassMap::ClassData* data = nullptr;
        if (FAILED(m_ClassMap.GetClassData(neoClassID, false, &data)) || !data)
            hr = VLS_E_CLASS_NOT_FOUND;
        else
            hr = EnsureClassAndSubclasses(data, true);
    } else {
        hr = EnsureClass(neoClassID, nullptr, false, true);
    }
    if (FAILED(hr)) return hr;
    // The calls above ran with commit false, so one commit here covers the new records of the
    // whole class tree.
    hr = CommitNewClassRecords();
    if (SUCCEEDED(hr)) hr = RefreshCacheChecksum(m_ClassMap);
    if (FAILED(hr)) return hr;
    if (!named) return hr;
    if (qo::zor::TestHookFails(kPtEnsuredQueryInsert)) return qo::zor::OutOfMemory(kSigEnsureQuery);
    // Recorded last, after the commit and the checksum went through. Recorded earlier, a failed
    // attempt would make later calls skip classes that were not ensured.
    return qo::zor::ReportingOutOfMemory(kSigEnsureQuery, [&]() -> HRESULT {
        m_EnsuredQueries.insert(std::move(key));
        return hr;
    });
}

// Fills two sets that belong together: the changed classes, and the ids of the old records they
// still have. EnsureAllChangedClasses removes the second set and then makes records for the first.
HRESULT CvlsNeoStorage::GetAllChangedClasses(std::set<CvlsNeoClassMap::ClassData*>& classes,
                                             std::set<int32_t>& ids) {
    return qo::zor::ReportingOutOfMemory(kSigGetAllChangedClasses, [&]() -> HRESULT {
        CvlsNeoClassMap::DictionaryMap dictionaries;
        HRESULT hr = m_ClassMap.CopyDictionaryMap(dictionaries);
        if (FAILED(hr)) return hr;
        HRESULT last = S_OK;
        for (const auto& entry : dictionaries) {
            if (!entry.second) continue;
            for (CvlsNeoClassMap::ClassData* c : entry.second->m_Classes) {
                if (!c || !c->m_bChanged) continue;
                int32_t id = 0;
                last = FindRecordIDByGuid(c->m_NeoClassID, &c->m_Guid, &id);
                // A changed class without an old record adds no id, as there is nothing to remove,
                // but it still goes into classes below so that it gets a record.
                if (SUCCEEDED(last) && id > 0) {
                    if (qo::zor::TestHookFails(kPtChangedRecordInsert))
                        return qo::zor::OutOfMemory(kSigGetAllChangedClasses);
                    ids.insert(id);
                }
                if (qo::zor::TestHookFails(kPtChangedClassInsert))
                    return qo::zor::OutOfMemory(kSigGetAllChangedClasses);
                classes.insert(c);
            }
        }
        return FAILED(last) ? last : S_OK;
    });
}

// Takes the starting ids and uses the same set as its work list, so it is empty after success. Say
// 10 is to go and references 11 and 12, 12 references 13, and an outside record 50 also references
// 12. The closure is 10, 11, 12, 13; 50 keeps 12, 12 keeps 13, and 10 and 11 are removed.
HRESULT CvlsNeoStorage::RemoveRecordsWithReferences(std::set<int32_t>& ids) {
    if (ids.empty()) return S_OK;
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    CNeoDatabase* db = m_Database.get();
    auto everyRecord = [db]() {
        return db->getIterator(kConfiguredClassID, true, nullptr, nullptr, true, -1, true);
    };
    try {
        return qo::zor::ReportingOutOfMemory(kSigRemoveWithReferences, [&]() -> HRESULT {
            // Copied before ids grows. The starting records are exempt from the keep rules below,
            // which is how a class record can be removed on purpose although IsProtectedRecord
            // holds for it.
            const std::set<int32_t> starts = ids;
            // The closure: what the starting records reach, level by level.
            std::set<int32_t> visited;
            // One walk is not enough, since a referenced record may come earlier in the walk than
            // the one naming it. If 5 precedes 9 and the start 9 references 5, the first pass
            // handles 9, the second 5, and the third finds nothing new. The visited set makes
            // circles of references end.
            for (bool processed = true; processed;) {
                processed = false;
                TNeoSwizzler<CNeoIterator> it = everyRecord();
                if (!it) return E_FAIL;
                TNeoSwizzler<CNeoPersist> r;
                for (it->currentObject(r); r; it->nextObject(r)) {
                    const int32_t id = r->getID();
                    if (!ids.count(id) || visited.count(id)) continue;
                    // An incomplete closure must remove nothing.
                    const HRESULT hr = AddObjRefsToEnsureSet(r, ids);
                    if (FAILED(hr)) return hr;
                    visited.insert(id);
                    processed = true;
                }
            }
            // Id 0 stands for no record. Left in the set, it could not be ticked off by the
            // removal walk, and the final check would fail.
            ids.erase(0);

            // What stays: reached records that may not go, and reached records
            // that a record outside the removal references (then what those
            // reference in turn).
            std::set<int32_t> kept;
            std::deque<int32_t> keptQueue;
            std::map<int32_t, std::set<int32_t>> reachedRefs;
            // Ignores starting records and ids that are not up for removal. The insert test lets
            // an id enter the queue once, so records that reference each other cannot loop.
            auto keep = [&](int32_t id) {
                if (starts.count(id) || !ids.count(id) || !kept.insert(id).second) return;
                keptQueue.push_back(id);
            };
            {
                TNeoSwizzler<CNeoIterator> it = everyRecord();
                if (!it) return E_FAIL;
                TNeoSwizzler<CNeoPersist> r;
                for (it->currentObject(r); r; it->nextObject(r)) {
                    const int32_t id = r->getID();
                    std::set<int32_t> refs;
                    // A reference left out could let a record still named go.
                    const HRESULT hr = AddObjRefsToEnsureSet(r, refs);
                    if (FAILED(hr)) return hr;
                    // A record that stays protects everything it names. One inside the closure has
                    // its references stored instead, to be followed only if it turns out to be
                    // kept.
                    if (!ids.count(id)) {
                        for (int32_t t : refs) keep(t);
                    } else {
                        if (!starts.count(id) && IsProtectedRecord(r.get())) keep(id);
                        reachedRefs[id] = std::move(refs);
                    }
                }
            }
            // A reached record outside kit class 20 is a dictionary record
            // (the only other kind a reference can name): it stays.
            for (int32_t id : std::set<int32_t>(ids)) {
                if (starts.count(id) || reachedRefs.count(id)) continue;
                TNeoSwizzler<CNeoPersist> other;
                FindRecordByNeoID(db, id, kDictionaryClassID, true, other);
                if (other) keep(id);
            }
            // Spreads the keeping along references, so that no kept record is left naming a
            // removed one. Dictionary records have no stored references, and the chain ends at
            // them.
            while (!keptQueue.empty()) {
                const int32_t id = keptQueue.front();
                keptQueue.pop_front();
                auto refs = reachedRefs.find(id);
                if (refs == reachedRefs.end()) continue;
                for (int32_t t : refs->second) keep(t);
            }
            for (int32_t id : kept) ids.erase(id);

            // The removal, through one more walk.
            {
                TNeoSwizzler<CNeoIterator> it = everyRecord();
                if (!it) return E_FAIL;
                TNeoSwizzler<CNeoPersist> r;
                it->currentObject(r);
                while (r) {
                    const int32_t id = r->getID();
                    // The temporary flag is tested for starting records too: such a record is
                    // passed over, its id stays in the set, and the call ends in E_FAIL.
                    if (ids.count(id) && !(r->getFlags() & kTemporaryRecordFlag)) {
                        it->removeCurrent();
                        ids.erase(id);
                        // The GUID maps must not hand out the removed record.
                        auto g = m_GuidsByID.find(id);
                        if (g != m_GuidsByID.end()) {
                            auto back = m_IDsByGuid.find(g->second);
                            // The GUID may by now lead to another record. If 7 maps to a GUID that
                            // maps back to 9, the entry for 9 stays and only that of 7 goes.
                            if (back != m_IDsByGuid.end() && back->second == id) m_IDsByGuid.erase(back);
                            m_GuidsByID.erase(g);
                        }
                        // After a removal the iterator is read at its current place again. Calling
                        // nextObject here would pass over the record that moved up.
                        it->currentObject(r);
                    } else {
                        it->nextObject(r);
                    }
                }
            }
            // Each removal took its id out of the set, so what is left was not removed or was not
            // met in the walk. The records removed before this point are gone all the same.
            if (!ids.empty()) {
                Trace(0x1, "Unexpected error: Could not ensure some classes");
                return E_FAIL;
            }
            return S_OK;
        });
    } catch (NeoError) {
        return kDiskOrKitError;
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception removeObject");
        return E_FAIL;
    }
}

HRESULT CvlsNeoStorage::EnsureAllChangedClasses() {
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::EnsureAllChangedClasses", s_RunTimer, s_CS);
    DBGuardLock lock;
    if (m_bSecondaryStorage) return S_OK;
    std::set<CvlsNeoClassMap::ClassData*> classes;
    std::set<int32_t> ids;
    HRESULT hr = GetAllChangedClasses(classes, ids);
    if (FAILED(hr)) return hr;
    hr = RemoveRecordsWithReferences(ids);
    // Stopping here matters: making new records while old ones may still stand could give a class
    // two.
    if (FAILED(hr)) return hr;
    hr = CreateClassRecords(classes);
    (void)CommitDatabase();
    const HRESULT checksum = RefreshCacheChecksum(m_ClassMap);
    // A failure to create records outranks one of the checksum, which can only be out of memory.
    return FAILED(hr) ? hr : checksum;
}

// ---- class lookup --------------------------------------------------------------------

HRESULT CvlsNeoStorage::EnsureClassRecord(const GUID& classID, TNeoSwizzler<CNeoPersist>* record) {
    DBGuardLock lock;
    CvlsNeoClassMap::ClassData* data = nullptr;
    HRESULT hr = m_ClassMap.GetClassData(classID, false, &data);
    if (FAILED(hr)) return hr;
    if (!data) return VLS_E_CLASS_NOT_FOUND;
    // Commit and create are both set, so merely looking up a class can write a record to the
    // database and make it durable.
    return EnsureClass(data->m_NeoClassID, record, true, true);
}

// The wrapper is born with one reference, which goes to the caller; the cache takes its own after
// the insert has worked. That order lets the failure path get by with a single Release.
HRESULT CvlsNeoStorage::InternalGetClass(const GUID& classID, CvlsNeoClass** cls) {
    if (!cls) return E_POINTER;
    *cls = nullptr;
    DBGuardLock lock;
    auto cached = m_Classes.find(classID);
    if (cached != m_Classes.end() && cached->second) {
        cached->second->AddRef();
        *cls = cached->second;
        return S_OK;
    }
    TNeoSwizzler<CNeoPersist> record;
    HRESULT hr = EnsureClassRecord(classID, &record);
    if (FAILED(hr)) return hr;
    if (!record) return E_FAIL;  // the kit made no record of the class
    CvlsNeoClass* made = qo::zor::NewNoThrow<CvlsNeoClass>(kPtClassWrapperByGuid, *this, record);
    if (!made) return qo::zor::OutOfMemory(kSigInternalGetClassByGuid);
    try {
        m_Classes.emplace(classID, made);
    } catch (const std::bad_alloc&) {
        made->Release();
        return qo::zor::OutOfMemory(kSigInternalGetClassByGuid);
    }
    made->AddRef();  // the cache's
    *cls = made;
    return S_OK;
}

// Unlike the GUID overload, this one does not look in the cache first: it makes a new wrapper on
// each call. If the cache already holds one for the GUID, that one stays, so two wrappers can
// exist for the same class.
HRESULT CvlsNeoStorage::InternalGetClass(int32_t neoClassID, CvlsNeoClass** cls) {
    if (!cls) return E_POINTER;
    *cls = nullptr;
    DBGuardLock lock;
    TNeoSwizzler<CNeoPersist> record;
    HRESULT hr = EnsureClass(neoClassID, &record, true, true);
    if (FAILED(hr)) return hr;
    if (!record) return E_FAIL;
    CvlsNeoClass* made = qo::zor::NewNoThrow<CvlsNeoClass>(kPtClassWrapperByID, *this, record);
    if (!made) return qo::zor::OutOfMemory(kSigInternalGetClassByID);
    // Cached under its GUID only when it has one and none is cached yet.
    GUID id = GUID_NULL;
    if (SUCCEEDED(made->GetID(&id)) && id != GUID_NULL && !m_Classes.count(id)) {
        try {
            m_Classes.emplace(id, made);
        } catch (const std::bad_alloc&) {
            made->Release();
            return qo::zor::OutOfMemory(kSigInternalGetClassByID);
        }
        made->AddRef();
    }
    *cls = made;
    return S_OK;
}

// The wrapper's reference passes to the caller, and on failure the out pointer is null. The
// overload by database class number works the same way.
HRESULT CvlsNeoStorage::GetClass(vlsID classID, IvlsClass** cls) {
    if (!cls) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoClass* made = nullptr;
    const HRESULT hr = InternalGetClass(classID, &made);
    *cls = SUCCEEDED(hr) ? static_cast<IvlsClass*>(made) : nullptr;
    return hr;
}

HRESULT CvlsNeoStorage::GetClass(LONG databaseClassID, IvlsClass** cls) {
    if (!cls) return E_POINTER;
    DBGuardLock lock;
    CvlsNeoClass* made = nullptr;
    const HRESULT hr = InternalGetClass(static_cast<int32_t>(databaseClassID), &made);
    *cls = SUCCEEDED(hr) ? static_cast<IvlsClass*>(made) : nullptr;
    return hr;
}

// ---- class enumeration -------------------------------------------------------------------

HRESULT CvlsNeoStorage::InternalEnumClasses(CvlsNeoQuery* query, CvlsNeoEnumID** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    DBGuardLock lock;
    if (!m_Database || !m_Database->isOpen()) return E_FAIL;
    TNeoSwizzler<CNeoIterator> iterator;
    try {
        if (query) {
            const _vlsNeoQuery& q = query->Record();
            // The classes are ensured before the iterator is made, so that it finds their records.
            // A failure leaves the iterator null and surfaces below as a plain E_FAIL, not with
            // its own code.
            if (EnsureNeoClassesForQuery(q.classID, q.includeSubclasses != 0, query) == S_OK)
                iterator = m_Database->getIterator(query->GetSelection(), true, -1, true);
        } else {
            // Without a query, a short-lived one over the whole class tree is built just to give
            // the ensured set a text to remember. The enumerator below still receives the null
            // query.
            CvlsNeoQuery* every = qo::zor::NewNoThrow<CvlsNeoQuery>(kPtEnumClassesQuery, kConfiguredClassID, true,
                                                                     static_cast<vlsQueryOperator>(0));
            if (!every) return qo::zor::OutOfMemory(kSigInternalEnumClasses);
            const HRESULT ensured = EnsureNeoClassesForQuery(kConfiguredClassID, true, every);
            every->Release();
            if (ensured == S_OK)
                iterator = m_Database->getIterator(kConfiguredClassID, true, nullptr, nullptr, true, -1, true);
        }
    } catch (NeoError) {
        return E_FAIL;
    } catch (const std::bad_alloc&) {
        return qo::zor::OutOfMemory(kSigInternalEnumClasses);
    } catch (...) {
        Trace(0x1, "Fatal error: Caught DB exception getIterator");
        return E_FAIL;
    }
    if (!iterator) return E_FAIL;
    CvlsNeoEnumID* e = qo::zor::NewNoThrow<CvlsNeoEnumID>(kPtEnumClassesEnumerator, static_cast<IvlsStorage*>(this),
                                                         query, iterator, true);
    if (!e) return qo::zor::OutOfMemory(kSigInternalEnumClasses);
    *out = e;
    return S_OK;
}

HRESULT CvlsNeoStorage::EnumClasses(IvlsQuery* query, IvlsEnumID** ids) {
    if (!ids) return E_POINTER;
    *ids = nullptr;
    DBGuardLock lock;
    CvlsNeoQuery* own = nullptr;
    if (!OwnQuery(query, &own)) return kForeignWrapper;
    CvlsNeoEnumID* e = nullptr;
    const HRESULT hr = InternalEnumClasses(own, &e);
    *ids = SUCCEEDED(hr) ? e : nullptr;
    // Gives back the reference that OwnQuery obtained, on success and failure alike.
    if (own) own->Release();
    return hr;
}

HRESULT CvlsNeoStorage::GetClasses(vlsID dictionaryID, IvlsEnumID** classes) {
    if (!classes) return E_POINTER;
    *classes = nullptr;
    DBGuardLock lock;
    CvlsNeoClassMap::DictionaryData* dictionary = nullptr;
    HRESULT hr = m_ClassMap.GetDictionaryData(dictionaryID, false, &dictionary);
    if (FAILED(hr)) return hr;
    if (!dictionary) return E_FAIL;
    // The list is a snapshot of GUIDs from the class map. No class record is searched for or made
    // here, so a listed class may not have a record yet.
    return qo::zor::ReportingOutOfMemory(kSigGetClasses, [&]() -> HRESULT {
        IDVector ids;
        ids.reserve(dictionary->m_Classes.size());
        for (CvlsNeoClassMap::ClassData* c : dictionary->m_Classes)
            if (c) ids.push_back(c->m_Guid);
        auto* sequence = qo::zor::NewNoThrow<CvlsEnumIDSequence<IDVector>>(kPtGetClassesEnumerator, ids);
        if (!sequence) return qo::zor::OutOfMemory(kSigGetClasses);
        return sequence->QueryInterface(IID_IvlsEnumID, reinterpret_cast<void**>(classes));
    });
}
