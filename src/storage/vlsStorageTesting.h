// Test seam of the storage (tests and benchmarks only): put a storage into
// states that the operations of later parts (creation, opening, object and
// class lookups, removal changes) would produce, and read its members.
#pragma once

#include "vlsClass.h"
#include "vlsNeoAccess.h"
#include "vlsObject.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"

struct CvlsNeoStorageTesting {
    // Makes `db` (open) the storage's database.
    static void AttachDatabase(CvlsNeoStorage& s, CNeoDatabase* db) {
        DBGuardLock lock;
        s.m_Database = db;
    }
    // Parks the wrapper as a removal change does: record marked temporary,
    // one reference in m_TemporaryObjects.
    static void Park(CvlsNeoStorage& s, CvlsNeoObject* object) {
        DBGuardLock lock;
        object->GetRecord()->setTemporary(true);
        object->AddRef();
        s.m_TemporaryObjects.push_back(object);
    }
    // One reference into m_ChangedObjects under (id, qualifier).
    static void PutChanged(CvlsNeoStorage& s, const GUID& id, uint32_t qualifier, IvlsObject* object) {
        DBGuardLock lock;
        object->AddRef();
        s.m_ChangedObjects[CvlsNeoStorage::ChangedKey{id, qualifier}].push_back(object);
    }
    // One reference into m_Classes under the class GUID.
    static void EnterClass(CvlsNeoStorage& s, const GUID& id, CvlsNeoClass* cls) {
        DBGuardLock lock;
        cls->AddRef();
        CvlsNeoClass*& slot = s.m_Classes[id];
        if (slot) slot->Release();
        slot = cls;
    }
    // Class data for a class of the kit's own registration, as the class
    // map would hold it from its cache (module not loaded).
    static HRESULT EnterClassData(CvlsNeoStorage& s, const GUID& id, int32_t neoClassID, int32_t baseNeoClassID) {
        DBGuardLock lock;
        return s.m_ClassMap.EnterClassForTesting(id, neoClassID, baseNeoClassID);
    }
    // One reference into m_WrittenBackObjects.
    static void PutWrittenBack(CvlsNeoStorage& s, const GUID& id, IvlsObject* object) {
        DBGuardLock lock;
        object->AddRef();
        s.m_WrittenBackObjects[id] = CvlsNeoStorage::WrittenBackObject{id, object, false};
    }
    static void SetTranslation(CvlsNeoStorage& s, int32_t from, int32_t to) {
        DBGuardLock lock;
        s.m_IDTranslation[from] = to;
    }
    static void SetUpgradeInfo(CvlsNeoStorage& s, const std::vector<vlsStorageUpgrade>& records) {
        DBGuardLock lock;
        s.m_UpgradeInfo.clear();
        for (const auto& r : records) s.m_UpgradeInfo.push_back(r);
    }

    // ---- reading ----
    static CvlsChangeList* ChangeList(CvlsNeoStorage& s) { return s.m_pChangeList; }
    static GUID SourceID(CvlsNeoStorage& s) { return s.m_SourceID; }
    static int32_t RefCount(CvlsNeoStorage& s) { return s.m_RefCount.get(); }
    static size_t ParkedCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_TemporaryObjects.size();
    }
    static size_t ParkedCapacity(CvlsNeoStorage& s) { return s.m_TemporaryObjects.capacity(); }
    static size_t ChangedCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_ChangedObjects.size();
    }
    static size_t GuidMapSizes(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_GuidsByID.size() + s.m_IDsByGuid.size();
    }
    static bool IDForGuid(CvlsNeoStorage& s, const GUID& id, int32_t* out) {
        DBGuardLock lock;
        auto it = s.m_IDsByGuid.find(id);
        if (it == s.m_IDsByGuid.end()) return false;
        *out = it->second;
        return true;
    }
    // ---- object lookup and creation: the cache and the id translation ----
    static bool GuidForID(CvlsNeoStorage& s, int32_t id, GUID* out) {
        DBGuardLock lock;
        auto it = s.m_GuidsByID.find(id);
        if (it == s.m_GuidsByID.end()) return false;
        *out = it->second;
        return true;
    }
    // Enters a pair into both maps as they stand, with no check (a stale
    // cache entry).
    static void PutPair(CvlsNeoStorage& s, int32_t id, const GUID& guid) {
        DBGuardLock lock;
        s.m_GuidsByID[id] = guid;
        s.m_IDsByGuid[guid] = id;
    }
    static void ForgetGuids(CvlsNeoStorage& s) {
        DBGuardLock lock;
        s.m_GuidsByID.clear();
        s.m_IDsByGuid.clear();
    }
    static bool Translation(CvlsNeoStorage& s, int32_t from, int32_t* to) {
        DBGuardLock lock;
        auto it = s.m_IDTranslation.find(from);
        if (it == s.m_IDTranslation.end()) return false;
        *to = it->second;
        return true;
    }
    static size_t TranslationCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_IDTranslation.size();
    }
    static bool IsParked(CvlsNeoStorage& s, CvlsNeoObject* object) {
        DBGuardLock lock;
        for (CvlsNeoObject* o : s.m_TemporaryObjects)
            if (o == object) return true;
        return false;
    }

    static bool IsOutbound(CvlsNeoStorage& s, CvlsNeoObject* object) {
        DBGuardLock lock;
        return s.m_OutboundObjects.count(object) != 0;
    }
    static size_t OutboundCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_OutboundObjects.size();
    }
    static bool HasEvents(CvlsNeoStorage& s) {
        return s.m_pAsyncGetCfgInitiatedEvent && s.m_pAsyncGetCfgCompletedEvent;
    }
    static bool HasInitiatedEvent(CvlsNeoStorage& s) { return s.m_pAsyncGetCfgInitiatedEvent != nullptr; }
    static bool HasObserverManager(CvlsNeoStorage& s) {
        std::lock_guard<qo::zor::osdep::Mutex> lock(s.m_Mutex);
        return s.m_pObserverManager != nullptr;
    }
    static uint32_t JournalingSetting(CvlsNeoStorage& s) { return s.m_JournalingSetting; }
    static uint32_t Journaling(CvlsNeoStorage& s) { return s.m_bJournaling; }
    static uint32_t ValidateIntegrity(CvlsNeoStorage& s) { return s.m_bValidateIntegrity; }
    static int32_t CheckpointLimit(CvlsNeoStorage& s) { return s.m_CheckpointLimit; }
    static uint32_t CheckpointsEnabled(CvlsNeoStorage& s) { return s.m_bCheckpointsEnabled; }
    static uint32_t UncommittedLimit(CvlsNeoStorage& s) { return s.m_UncommittedLimit; }
    static uint32_t BracketDepth(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_BracketDepth;
    }
    static IvlsRegistrar* Registrar(CvlsNeoStorage& s) { return s.m_pRegistrar; }

    // ---- creation and schema versions ----
    static void SetSecondary(CvlsNeoStorage& s, bool secondary) {
        DBGuardLock lock;
        s.m_bSecondaryStorage = secondary;
    }
    static CNeoDatabase* Database(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_Database.get();
    }
    static size_t UpgradeCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_UpgradeInfo.size();
    }

    // ---- storage files ----
    // Replaces the free-space reader (empty: statvfs again).
    static void SetFreeSpaceProvider(vls_storage::FreeSpaceProvider provider) {
        vls_storage::SetFreeSpaceProvider(std::move(provider));
    }
    static void SetBackupRunTimer(int32_t value) { vls_storage::SetBackupRunTimer(value); }
    static void SetJournalingSetting(CvlsNeoStorage& s, uint32_t value) { s.m_JournalingSetting = value; }
    // The storage's class map (callers hold g_DBGuard).
    static CvlsNeoClassMap& ClassMap(CvlsNeoStorage& s) { return s.m_ClassMap; }

    // ---- class records and the class cache ----
    // A class of no dictionary whose class record is `recordID`, with the
    // class entry `meta` (its InitRoutine serves new class records).
    static HRESULT EnterClassRecord(CvlsNeoStorage& s, const GUID& id, int32_t neoClassID, int32_t baseNeoClassID,
                                    int32_t recordID, const vlsDictionaryClassEntry* meta) {
        DBGuardLock lock;
        HRESULT hr = s.m_ClassMap.EnterClassForTesting(id, neoClassID, baseNeoClassID);
        if (FAILED(hr)) return hr;
        CvlsNeoClassMap::ClassData* data = nullptr;
        hr = s.m_ClassMap.GetClassData(neoClassID, false, &data);
        if (FAILED(hr)) return hr;
        data->m_RecordID = recordID;
        data->m_pMeta = meta;
        return S_OK;
    }
    static uint32_t UncommittedCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_UncommittedCount;
    }
    static void SetUncommittedCount(CvlsNeoStorage& s, uint32_t value) {
        DBGuardLock lock;
        s.m_UncommittedCount = value;
    }
    static void SetUncommittedLimit(CvlsNeoStorage& s, uint32_t value) {
        DBGuardLock lock;
        s.m_UncommittedLimit = value;
    }
    static size_t CachedClassCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_Classes.size();
    }
    // The cached wrapper of a class GUID (no reference added), null for none.
    static CvlsNeoClass* CachedClass(CvlsNeoStorage& s, const GUID& id) {
        DBGuardLock lock;
        auto it = s.m_Classes.find(id);
        return it == s.m_Classes.end() ? nullptr : it->second;
    }
    // Releases the cache's reference of every cached class wrapper.
    static void ForgetClasses(CvlsNeoStorage& s) {
        DBGuardLock lock;
        for (auto& entry : s.m_Classes)
            if (entry.second) entry.second->Release();
        s.m_Classes.clear();
    }
    static void ForgetEnsuredQueries(CvlsNeoStorage& s) {
        DBGuardLock lock;
        s.m_EnsuredQueries.clear();
    }
    static size_t EnsuredQueryCount(CvlsNeoStorage& s) {
        DBGuardLock lock;
        return s.m_EnsuredQueries.size();
    }

    // ---- opening an existing database ----
    static void SetValidateIntegrity(CvlsNeoStorage& s, uint32_t value) { s.m_bValidateIntegrity = value; }
    static void ResetRetryCode() { CvlsNeoStorage::s_ReturnedRetryCode = false; }
    static bool ReturnedRetryCode() { return CvlsNeoStorage::s_ReturnedRetryCode; }
    static bool Secondary(CvlsNeoStorage& s) { return s.m_bSecondaryStorage; }
    static bool InitiatedSet(CvlsNeoStorage& s) { return s.m_pAsyncGetCfgInitiatedEvent->event.isSet(); }
    static bool CompletedSet(CvlsNeoStorage& s) { return s.m_pAsyncGetCfgCompletedEvent->event.isSet(); }
    static void SetInitiated(CvlsNeoStorage& s) { s.m_pAsyncGetCfgInitiatedEvent->event.set(); }
    static std::vector<vlsStorageUpgrade> UpgradeInfo(CvlsNeoStorage& s) {
        return std::vector<vlsStorageUpgrade>(s.m_UpgradeInfo.begin(), s.m_UpgradeInfo.end());
    }
    // ---- start-up protection and journal recovery ----
    // Replaces the wall clock of the checkpoint stamp (empty: the system's).
    static void SetCheckpointClock(std::function<qo::zor::AbsTime()> clock) {
        vls_storage::SetCheckpointClock(std::move(clock));
    }
    static void SetCheckpointSettings(CvlsNeoStorage& s, uint32_t enabled, int32_t limit) {
        s.m_bCheckpointsEnabled = enabled;
        s.m_CheckpointLimit = limit;
    }
};
