// CvlsNeoStorage: the storage object. One configuration database of the kit,
// seen through eighteen faces; it brackets every change list applied to it,
// keeps its own change list of the attribute writes made through its object
// wrappers, and hands committed lists to its observers.
//
// Lock order (everywhere, for every thread):
//   1. g_DBGuard (the process-wide recursive database lock),
//   2. a change list's own mutex (a receiving list's before a sending
//      list's, an outer list's before its nested lists'),
//   3. the storage's m_Mutex (observer manager creation and the pending
//      notifier removal); only the observer manager's own locks are taken
//      while it is held.
// So CommitChanges takes g_DBGuard before the applied list's mutex, the
// setters (RecordAttributeChange) and BeginChanges take it before the
// storage's own list's, QueueChanges before the queued list's. Observer and
// notifier callbacks run outside every list's mutex: a list replays a copy
// of its records after releasing its mutex, so a callback may take
// g_DBGuard freely.
//
// Callers' rule: a list being applied or queued is not changed by another
// thread meanwhile.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "neo/NeoKit.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/AtomicCounter.h"
#include "qo/zor/osdep/Mutex.h"
#include "qo/zor/osdep/NamedEvent.h"
#include "vls/vlsChanges.h"
#include "vls/vlsRegistrar.h"
#include "vls/vlsStorage.h"
#include "vlsFlatHashMap.h"
#include "vlsNeoClassMap.h"
#include "vlsNeoStorageServices.h"
#include "vlsObserverManager.h"

class CvlsChangeList;
class CvlsNeoObject;
class CvlsNeoClass;
class CvlsNeoQuery;
class CvlsNeoEnumID;
class CvlsNeoEnumObject;

class CvlsNeoStorage : public IvlsStorage,
                       public IvlsStorageForDowngrade,
                       public IvlsStorageImport,
                       public IvlsDictionaryDependencies,
                       public IvlsDictionaryMapping,
                       public IvlsFastStorage,
                       public IvlsStorageUpgraded,
                       public IvlsStorageDowngraded,
                       public IvlsAtomicCommit,
                       public IvlsChangeTarget,
                       public IvlsChangeNotify,
                       public IvlsAsyncChangeNotifier,
                       public IvlsStorageRelease,
                       public IvlsChangeListSource,
                       public IvlsStorageImport2,
                       public IvlsInternalStorage,
                       public IPersistFile,
                       public IvlsStorageInitialized,
                       public IvlsDurableUnit,
                       public CvlsNeoStorageServices {
public:
    // A named event the storage owns, with its name. The storage opens both
    // of its events manual-reset and initially unset.
    struct NamedEventRecord {
        NamedEventRecord(bool manualReset, bool initiallySet, const qo::zor::String& eventName);
        qo::zor::osdep::NamedEvent event;
        qo::zor::String name;
    };

    // An object re-created on disk while a data downgrade writes parked
    // objects back; the map's one reference is released by the destructor
    // (and by ReleaseDowngradedObjects).
    struct WrittenBackObject {
        GUID id = GUID_NULL;
        IvlsObject* object = nullptr;  // one reference
        bool completed = false;
    };
    // A parked object of a data downgrade; completed by the downgrade code.
    struct DowngradedObject;
    struct DowngradedObjectDeleter {
        void operator()(DowngradedObject* object) const noexcept;
    };
    using DowngradedObjectHolder = std::unique_ptr<DowngradedObject, DowngradedObjectDeleter>;
    // ---- data downgrade (vlsStorageParked.cpp) ----
    // One parked attribute value, owned by its object's value map.
    struct DowngradedValue;
    struct DowngradedValueDeleter {
        void operator()(DowngradedValue* value) const noexcept;
    };
    using DowngradedValueHolder = std::unique_ptr<DowngradedValue, DowngradedValueDeleter>;
    using DowngradedValueMap = std::map<vlsAttributeID, DowngradedValueHolder>;
    // ---- end of data downgrade types ----

    // Key of m_ChangedObjects: the object GUID first, then an attribute id
    // (0 for the object's own wrapper).
    struct ChangedKey {
        GUID id;
        uint32_t qualifier;
        bool operator<(const ChangedKey& o) const noexcept {
            if (id != o.id) return id < o.id;
            return qualifier < o.qualifier;
        }
    };

    explicit CvlsNeoStorage(HRESULT& result);

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IvlsStorage ----
    HRESULT GetURL(WCHAR** url) override;
    HRESULT SetLocale(vlsLocale locale) override;
    HRESULT GetLocale(vlsLocale* locale) override;
    HRESULT CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op, IvlsQuery** query) override;
    HRESULT CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                              IvlsQuery** query) override;
    HRESULT GetClass(vlsID classID, IvlsClass** cls) override;
    HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) override;
    HRESULT RemoveObserver(IvlsStorageObserver* observer) override;
    HRESULT Commit(ULONG flags, IvlsError** error) override;
    HRESULT Revert() override;
    HRESULT ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) override;
    HRESULT ImportFromFile(const WCHAR* path) override;
    HRESULT ReserveSpace(vlsID classID, ULONG count) override;
    HRESULT CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) override;
    HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) override;
    HRESULT AddObjectAsRemote(IvlsObject* object) override;
    HRESULT RemoveObject(vlsID id, IvlsError** error) override;
    HRESULT RemoveObjects(ULONG count, vlsID* ids) override;
    HRESULT GetObject(vlsID id, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) override;
    HRESULT GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) override;
    HRESULT GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) override;
    HRESULT GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) override;
    HRESULT GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) override;
    HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) override;
    HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) override;
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** ids) override;
    HRESULT AddIndex(vlsID classID, vlsAttributeID attribute) override;
    HRESULT RemoveIndex(vlsID classID, vlsAttributeID attribute) override;
    HRESULT UpdateIndices() override;

    virtual ~CvlsNeoStorage();

    // ---- the other faces, in the order of the primary table ----
    HRESULT GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) override;
    HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) override;
    HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) override;
    HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) override;
    HRESULT RemoveObjectByClass(vlsID id, vlsID classID) override;
    HRESULT RemoveObject(IvlsObject* object) override;
    HRESULT RemoveObjects(ULONG count, IvlsObject** objects) override;
    HRESULT CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) override;
    HRESULT FinalizeChanges() override;
    // IvlsChangeTarget. Lists are applied to the storage only through
    // CommitChanges, which takes g_DBGuard before the list's mutex.
    HRESULT BeginChanges() override;
    HRESULT DoAddObjectChange(vlsID classID, vlsID objectID, BOOL addFlag, IvlsObject** object) override;
    HRESULT DoAddChildObjectChange(vlsID parentID, vlsID childID, DWORD count, const vlsChildPathEntry* path,
                                   IvlsObject** child) override;
    HRESULT UndoAddObjectChange(IvlsObject* object, BOOL addFlag) override;
    HRESULT DoRemoveObjectChange(vlsID objectID, vlsID classID, IvlsObject** object) override;
    HRESULT UndoRemoveObjectChange(IvlsObject* object) override;
    HRESULT DoModifyObjectChange(vlsID objectID, vlsID classID, DWORD count, const vlsAttributeID* ids,
                                 const vlsValue* newValues, vlsValue* oldValues, DWORD* failedIndex,
                                 IvlsObject** object) override;
    HRESULT UndoModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                   const vlsValue* oldValues) override;
    HRESULT EndChanges(HRESULT result) override;
    // IvlsChangeNotify (not answered by QueryInterface)
    HRESULT NotifyBeginChange(vlsID group) override;
    HRESULT NotifyAddObjectChange(IvlsObject* object) override;
    HRESULT NotifyAddChildObjectChange(IvlsObject* child) override;
    HRESULT NotifyRemoveObjectChange(IvlsObject* object) override;
    HRESULT NotifyModifyObjectChange(IvlsObject* object, DWORD count, const vlsAttributeID* ids,
                                     const vlsValue* values) override;
    HRESULT NotifyEndChange(vlsID group) override;
    HRESULT QueueChanges(IvlsChangeList* changes) override;
    HRESULT AddNotifier(IvlsChangeListNotifier* notifier) override;
    HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier) override;
    HRESULT ImportFromFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                           IvlsEnumObject** objects) override;
    HRESULT ImportFromLocalFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                IvlsEnumObject** objects) override;
    HRESULT EnumDependencies(IvlsEnumDictionaryDependency** dependencies) override;
    HRESULT AddDependency(vlsDictionaryDependency* dependency) override;
    HRESULT RemoveDependency(vlsID dictionary) override;
    HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) override;
    HRESULT GetClasses(vlsID dictionaryID, IvlsEnumID** classes) override;
    HRESULT GetUpgradeInformation(ULONG capacity, vlsStorageUpgrade* records, ULONG* count) override;
    HRESULT SetUpgradeInformation(ULONG count, vlsStorageUpgrade* records) override;
    HRESULT GetDowngradeInformation(ULONG capacity, vlsStorageDowngrade* records, ULONG* count) override;
    HRESULT ReleaseDatabase() override;
    // The end of the process: deliveries stop (the one under way may finish,
    // waited for a bounded time) and the database closes with its journal
    // folded in, so that the next start needs no recovery. The storage
    // stays usable as a closed one.
    void EndOfProcess() noexcept;
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(const WCHAR* path, DWORD mode) override;
    HRESULT Save(const WCHAR* path, BOOL remember) override;
    HRESULT SaveCompleted(const WCHAR* path) override;
    HRESULT GetCurFile(WCHAR** path) override;
    HRESULT ImportFromFile2(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                            IvlsEnumObject** objects) override;
    HRESULT GetObject(LONG recordID, IvlsObject** object) override;
    HRESULT GetClass(LONG databaseClassID, IvlsClass** cls) override;
    HRESULT BeginInitialization(const vlsStartupOptions* options) override;
    HRESULT EndInitialization(const vlsStartupOptions* options) override;

    // ---- own operations (internal, not ABI) ----
    virtual HRESULT SetRegistrar(IvlsRegistrar* registrar);
    // Always E_FAIL; nothing written.
    virtual HRESULT LookupComponentWord(GUID component, uint32_t* word);

    // ---- creation, schema versions and dependencies (vlsStorageSchema.cpp) ----
    // A dictionary's schema state as the file records it or the registrar
    // lists it; only id and metaDataSchemaVersion are compared.
    struct SchemaInfo {
        GUID dictionary = GUID_NULL;
        uint32_t metaDataSchemaVersion = 0;
        uint32_t dataSchemaVersion = 0;
    };
    using SchemaList = qo::zor::Vector<SchemaInfo>;
    using UpgradeList = qo::zor::Vector<vlsStorageUpgrade>;
    // Creates the database file the options name (it must be missing or at
    // most 256 bytes long) and leaves it open with its schema recorded and
    // the class map initialised.
    virtual HRESULT Create(const vlsStartupOptions* options);
    virtual HRESULT UpdateSchemaVersions(const vlsStartupOptions* options, uint32_t& newVersion, SchemaList& added,
                                         SchemaList& removed, UpgradeList& upgraded, UpgradeList& downgraded);
    virtual HRESULT CollectActiveSchemas(CNeoDatabase* database, SchemaList& out);
    virtual HRESULT CollectRegisteredSchemas(IvlsRegistrar* registrar, SchemaList& out);
    // Compares sorted copies of both lists; the inputs stay as they are.
    static HRESULT CollectSchemaChanges(const SchemaList& active, const SchemaList& registered,
                                        uint32_t currentVersion, SchemaList& added, SchemaList& removed,
                                        UpgradeList& upgraded, UpgradeList& downgraded, uint32_t& newVersion);
    virtual HRESULT CollectUpgradedCompatabilityDictionaries(SchemaList& out);
    virtual HRESULT HackUpgradesToIncludeCompatabilityIssues(const SchemaList& compatibility, UpgradeList& upgrades);

    // CvlsNeoStorageServices
    HRESULT AddOutboundObject(CvlsNeoObject* object) override;
    HRESULT RemoveOutboundObject(CvlsNeoObject* object) override;
    void AddOutboundClass(CvlsNeoClass* cls) override;
    void RemoveOutboundClass(CvlsNeoClass* cls) override;
    HRESULT RecordAttributeChange(IvlsObject* object, vlsAttributeID id, const vlsValue* oldValue,
                                  const vlsValue* newValue) override;
    HRESULT InternalGetClass(const GUID& classID, CvlsNeoClass** cls) override;
    CNeoDatabase* GetNeoDatabase() override { return m_Database.get(); }

    // Lookups and bookkeeping the wrappers call.
    virtual int32_t TranslateObjectID(int32_t id) override;
    virtual GUID GetGuidForID(int32_t id) override;
    // Nothing for record id 0; a re-mapped id or GUID leaves no stale entry
    // in the other direction.
    virtual void MapRecordGuid(int32_t id, const GUID& guid) override;
    virtual HRESULT InternalGetObject(int32_t neoID, CvlsNeoObject** object) override;
    virtual HRESULT InternalGetObject(const GUID& objectID, CvlsNeoObject** object);

    // ---- object lookup, creation and direct removal (vlsStorageObjects.cpp) ----
    // The GUID cache is consulted on every lookup and never walked in
    // order: hashed, so a hit costs no more than the kit's own key.
    struct GuidHash {
        size_t operator()(const GUID& g) const noexcept {
            uint64_t a, b;
            static_assert(sizeof(GUID) == 16);
            std::memcpy(&a, &g, 8);
            std::memcpy(&b, reinterpret_cast<const unsigned char*>(&g) + 8, 8);
            uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
            return static_cast<size_t>(h ^ (h >> 31));
        }
    };
    // The GUID maps are only a cache: a mapped id counts when its record
    // exists in the asked kit class (subclasses included) and still carries
    // the GUID as its own identifier; anything else drops the pair and the
    // kit's GUID key decides. A record found by the key is mapped. Neither
    // looks at the flag word. 0x80040303 when there is no such record,
    // 0x80040301 (class form) for a class the class map does not know.
    HRESULT FindObjectRecord(const GUID& objectID, TNeoSwizzler<CNeoPersist>& out);
    HRESULT FindObjectRecordOfClass(const GUID& objectID, const GUID& classID, TNeoSwizzler<CNeoPersist>& out);
    // Strict wrapping within a class (GUID_NULL: any class); class records
    // and temporary records are refused with 0x80040303.
    virtual HRESULT InternalGetObject(const GUID& objectID, const GUID& classID, CvlsNeoObject** object);
    // Refuses class records only.
    virtual HRESULT InternalGetObjectNoTemporaryChecking(const GUID& objectID, CvlsNeoObject** object);
    // One new object of the class: the caller's GUID (refused with
    // E_INVALIDARG while a stored record carries it) or a fresh one; with
    // oldRecordID, that id is translated to the new record's from then on.
    // The add-object change goes to the storage's own list. On failure no
    // record, change or wrapper is left.
    virtual HRESULT InternalCreateInstanceWithGUID(const GUID& classID, const GUID* objectID,
                                                   const int32_t* oldRecordID, bool initialize,
                                                   CvlsNeoObject** object);
    virtual HRESULT InternalCreateInstance(const GUID& classID, bool initialize, CvlsNeoObject** object);
    virtual HRESULT CreateInstanceWithGUID(const GUID& classID, const GUID* objectID, int32_t oldRecordID,
                                           bool initialize, IvlsObject** object);
    // The kit class id of a class GUID, -1 when the class map knows none.
    virtual long GetNeoClassID(const GUID& classID) override;
    virtual HRESULT FindObjectRecordByID(long id, TNeoSwizzler<CNeoPersist>& out);
    virtual HRESULT FindRecordByID(long id, long neoClassID, bool includeSubclasses,
                                   TNeoSwizzler<CNeoPersist>& out);
    virtual HRESULT AddObjRefsToEnsureSet(TNeoSwizzler<CNeoPersist>& record, std::set<int32_t>& ids);
    virtual HRESULT RecursivelyRemoveObject(CNeoPersist* record, std::set<int32_t>& visited);
    // Creates the class record of each entry, in set order; commits each
    // time more than m_UncommittedLimit records were added since the last
    // commit.
    virtual HRESULT CreateClassRecords(const std::set<CvlsNeoClassMap::ClassData*>& entries);
    virtual HRESULT ReleaseDowngradedObjects();
    // Enumerators over the query's selection, or over every object record
    // (kit class 20 and its subclasses) when there is none; one reference
    // for the caller. No open database: E_FAIL.
    virtual HRESULT InternalEnumObjects(CvlsNeoQuery* query, CvlsNeoEnumID** out);
    virtual HRESULT InternalEnumObjects(CvlsNeoQuery* query, CvlsNeoEnumObject** out);
    // Deletes the object's record outside a change bracket (final with the
    // next database commit) and forgets its GUID.
    virtual HRESULT RemoveObjectFromDatabase(IvlsObject* object);
    virtual HRESULT CloseDatabase();
    virtual HRESULT CommitDatabase();
    // IvlsDurableUnit (vlsStorageCommit.cpp)
    HRESULT BeginDurableUnit() override;
    HRESULT EndDurableUnit() override;
    // Revert: forgets parked objects that no commit ever stored.
    void DropParkedNeverStored();
    // A failed Revert: takes every parked object back (its record is at the
    // last commit again) and forgets the record caches.
    void UnparkAfterFailedRevert();
    // Makes the class records that EnsureClass made since the last commit
    // durable, and nothing else of the pending work.
    HRESULT CommitNewClassRecords();
    static HRESULT UnregisterMetaClass(long neoClassID);

    // ---- clones and reference arrays (vlsStorageClone.cpp) ----
    // A deep copy of `source` into a new object record with a fresh GUID;
    // on any failure every record the call added is removed again.
    HRESULT CloneObject(CvlsNeoObject* source, CvlsNeoObject** copy, bool first, bool second) override;
    // Writes a reference array by record ids (vlsStorageApply.cpp): S_OK
    // when written (`previous` then holds the replaced references), S_FALSE
    // when the caller must write it the ordinary way, E_OUTOFMEMORY.
    HRESULT OptimizeSetRefArrays(CvlsNeoObject* object, vlsAttributeID id, vlsValue* previous,
                                 const vlsValue* newValue, ULONG count, LONG* ids, LONG* neoClassIds) override;
    static uint32_t NeoNotifyHandler(uint32_t code, const CNeoDatabase* db, void* param, void* context);

    // ---- storage files, backup and restore (vlsStorageFiles.cpp, vlsStorageBackup.cpp) ----
    // The backup (D + ".bak") and the parked backup (D + ".tmp") of a database path.
    static qo::zor::String GetBackupPath(const qo::zor::String& databasePath);
    static qo::zor::String GetTempBackupPath(const qo::zor::String& databasePath);
    // Whether the default store at `databasePath` has a copy to restore
    // from: D.bak, D.bak.prev or D.tmp, or a complete checkpoint (no marker)
    // holding a database file. Its answer says the store was made before.
    static bool HasCopyOf(const qo::zor::String& databasePath);
    // Deletes a file when it exists: S_OK when it is gone (or never was),
    // E_FAIL (traced) when the system refused. A relative path throws
    // InvalidArgument to the caller.
    static HRESULT DeleteFilepath(const qo::zor::String& path);
    // Moves `path` (a file, link or anything else) aside to "<path>.kept.<n>",
    // the first n not taken, and syncs the directory; traced with `why`.
    // S_OK, or E_FAIL when it stays where it was.
    static HRESULT KeepFileAside(const qo::zor::String& path, const char* why);
    // Removes what interrupted copies left in `directory`: the temporaries
    // ".<name>.<pid>.<n>.tmp" of processes that are gone (or of this one,
    // whose start-up copies nothing meanwhile) whose <name> starts with
    // `prefix` (empty: any).
    static void RemoveStaleTemporaries(const qo::zor::String& directory, const std::string& prefix);
    // "vlsSchema.log" and "vlsSchemaError.log" in the system directory.
    static HRESULT GetSchemaLogPath(qo::zor::String& out);
    static HRESULT GetSchemaErrorLogPath(qo::zor::String& out);
    // The directory (ending in '/') followed by "config3.vls.init".
    static qo::zor::String GetInitFilePath(const qo::zor::String& directory);
    // An empty file, synced with its directory; E_FAIL when it cannot be made.
    static HRESULT CreateEmptyFile(const qo::zor::String& path);
    void SetJournalingEnabled(uint32_t flag) { m_bJournaling = flag; }
    // After a successful backup or checkpoint of the default storage: the
    // class map's schema-change report, appended to the schema log.
    HRESULT WriteSchemaLog(const vlsStartupOptions* options);
    // S_OK when the volume "/c" has strictly more than `bytesNeeded` bytes
    // free for the caller; E_FAIL otherwise or when it cannot be read.
    static HRESULT CheckFreeDiskSpace(uint64_t bytesNeeded);
    // The console line, real-time log entry and trace of a failed start-up
    // backup or checkpoint (`operation`: "backup" or "checkpoint").
    static void ReportCheckpointOrBackupFailure(HRESULT code, const char* operation);
    // The record of `neoClassID` itself (no subclasses) whose own GUID is
    // *recordID: S_OK and its id, or S_FALSE and 0. Takes g_DBGuard.
    HRESULT FindRecordIDByGuid(int32_t neoClassID, const GUID* recordID, int32_t* recordIDOut);
    // False only for the own GUID (0xE0C10001) and the class GUID (0xE0C10003).
    static bool IsCopyableAttribute(uint32_t tag);
    // The repair a particular data downgrade needs; always S_OK.
    HRESULT ResetConfiguredProductsForDowngrade();
    // Precondition of both: no kit database object has the database file
    // open (the kit folds its journal into the file only at close).
    // S_OK, 0x80040329 (not enough free space, or unreadable) or E_FAIL.
    static HRESULT PerformBackup(const qo::zor::String& backupPath, const qo::zor::String& databasePath);
    // S_OK or E_FAIL; the database file is replaced in one rename.
    static HRESULT RestoreBackup(const qo::zor::String& backupPath, const qo::zor::String& databasePath);
    // Removes a checkpoint folder and the files directly inside it: S_OK
    // (also when it did not exist), a deletion's failure, or E_FAIL.
    static HRESULT DeleteCheckpoint(const qo::zor::String& folder);
    // ---- start-up protection and journal recovery (vlsStorageCheckpoint.cpp,
    // vlsStorageJournal.cpp) ----
    // Every one runs on the start-up thread before the database is opened
    // (no kit database may hold the file while it is copied). Paths are
    // absolute; the checkpoint folder ends in '/'.
    // A checkpoint (checkpoints enabled and a dictionary upgraded,
    // downgraded or added) or else the backup, then the schema log; a
    // failure is reported on the console, in the real-time log and the trace.
    HRESULT PerformCheckpointOrBackup(const vlsStartupOptions* options, const qo::zor::String& databasePath,
                                      const qo::zor::String& backupPath, const qo::zor::String& checkpointFolder);
    // Writes checkpoint folder + "YYYYMMDD_HHMMSS.cpt/" holding the database
    // file and every "*.out" and "*.vlr" of the Last folder, guarded by the
    // ".mrk" marker beside it while it is written. S_OK; 0x80040329 for too
    // little (or unknown) free space; E_FAIL; E_OUTOFMEMORY.
    HRESULT PerformCheckpoint(const qo::zor::String& checkpointFolder, const qo::zor::String& databasePath);
    // Deletes the oldest checkpoints until fewer than the limit remain (all
    // of them for a limit of 0 or less); nothing while checkpoints are off.
    HRESULT DeleteOldestCheckpointsIfNecessary(const qo::zor::String& checkpointFolder);
    // Puts back the newer of the newest checkpoint and the backup; after a
    // checkpoint the class map is reset and compared with the restored Last
    // folder again.
    HRESULT RestoreCheckpointOrBackup(const vlsStartupOptions* options, const qo::zor::String& databasePath,
                                      const qo::zor::String& backupPath, const qo::zor::String& checkpointFolder);
    // Copies the checkpoint's one "*.vls" over the database, its modules
    // into the Last folder, then deletes the Last folder's modules that the
    // checkpoint lacks; every copy replaces its target in one rename.
    HRESULT RestoreCheckpoint(const qo::zor::String& checkpointPath, const qo::zor::String& databasePath);
    // Opens the database once with journaling on under the previous start's
    // dictionaries, so that the kit rolls an interrupted transaction forward
    // or back, and closes it again.
    HRESULT ApplyJournalAtStartup(const vlsStartupOptions* options);
    // After a recovery: the previous generation's classes unregistered, its
    // libraries unloaded, both record-id maps emptied; `result`, or
    // E_OUTOFMEMORY when unloading ran out.
    HRESULT ForgetPreviousGeneration(HRESULT result);

    // ---- schema application (vlsStorageApplySchema.cpp) ----
    // Registers with m_Database the metaclasses of every class of the
    // dictionary that defines `neoClassID` (the database argument is not
    // used). The class lookup's failure; E_FAIL when a metaclass is missing
    // or the kit asks again for the class being registered.
    HRESULT LoadNeoMetaClass(CNeoDatabase* database, int32_t neoClassID);
    // Brings the dictionary records of `database` in line: a record per
    // added dictionary, both versions of an upgraded or downgraded one set to
    // its new version, one commit when anything changed. Removed
    // dictionaries keep their records. S_OK, or 0x8004030F for a database
    // exception (logged); nothing on an offline storage.
    HRESULT ApplySchemaChanges(const qo::zor::Vector<SchemaInfo>& added, const qo::zor::Vector<SchemaInfo>& removed,
                               const qo::zor::Vector<vlsStorageUpgrade>& upgraded,
                               const qo::zor::Vector<vlsStorageUpgrade>& downgraded, CNeoDatabase* database);
    // Stamps, before the database is opened, the format members of each
    // upgraded dictionary that lie beyond the registrar's bound with the
    // new schema version.
    HRESULT PatchDataDictionaries(uint32_t newSchemaVersion, const qo::zor::Vector<vlsStorageUpgrade>& upgraded);
    HRESULT PatchDataDictionary(uint32_t newSchemaVersion, const vlsComponent2& component);
    // ---- class records, class lookup and enumeration (vlsStorageClasses.cpp) ----
    // Makes sure the class record of a kit class exists and matches the
    // schema: found by its cached id (only a class record carrying the class
    // GUID counts), else by GUID; rebuilt when the class changed; made when
    // missing and `create`. `record` (may be null) receives it. With
    // `commit` every removal or creation commits at once; without, a
    // creation commits only when more than m_UncommittedLimit records wait.
    virtual HRESULT EnsureClass(int32_t neoClassID, TNeoSwizzler<CNeoPersist>* record, bool commit, bool create);
    // The class, then depth first each derived class; the first failure
    // stops the walk. No commit of its own beyond the batching.
    virtual HRESULT EnsureClassAndSubclasses(CvlsNeoClassMap::ClassData* classData, bool create);
    // Ensures (and commits) the classes a query selects, once per query text.
    virtual HRESULT EnsureNeoClassesForQuery(int32_t neoClassID, bool includeSubclasses, CvlsNeoQuery* query);
    // Every changed class, and the record id of each one's class record.
    virtual HRESULT GetAllChangedClasses(std::set<CvlsNeoClassMap::ClassData*>& classes, std::set<int32_t>& ids);
    // Removes the records of `ids` and what they reach through references,
    // except what is shared: a reached record that a record staying in the
    // database references stays too, and so do reached class records,
    // dictionary records and records removed in an open change set. The set
    // ends empty on success; ids without a record give E_FAIL.
    virtual HRESULT RemoveRecordsWithReferences(std::set<int32_t>& ids);
    // The start-up rebuild of every changed class (nothing on a secondary storage).
    virtual HRESULT EnsureAllChangedClasses();
    // A new class wrapper for a kit class, after ensuring its record.
    virtual HRESULT InternalGetClass(int32_t neoClassID, CvlsNeoClass** cls);
    virtual HRESULT InternalEnumClasses(CvlsNeoQuery* query, CvlsNeoEnumID** out);
    HRESULT EnsureClassRecord(const GUID& classID, TNeoSwizzler<CNeoPersist>* record);

    // ---- opening an existing database (vlsStorageOpen.cpp, vlsStorageIntegrity.cpp) ----
    // One region of the database file in use: the header, a stored record
    // or a free-list block (neoID -1).
    struct ExtentInfo {
        uint32_t start = 0;
        uint32_t length = 0;
        int32_t neoID = 0;
        int32_t classID = 0;
        std::string className;
    };
    // The start-up opening of an existing database (the flag is not used).
    virtual HRESULT Open2(const vlsStartupOptions* options, BOOL flag);
    HRESULT Open(const vlsStartupOptions* options) { return Open2(options, FALSE); }
    // Class map, dictionary patches, the kit open (a secondary file is
    // created first), the structural check, the schema changes and the
    // rebuild of the changed classes.
    virtual HRESULT InitClassMap(const vlsStartupOptions* options, uint32_t newSchemaVersion, SchemaList& added,
                                 SchemaList& removed, UpgradeList& upgraded, UpgradeList& downgraded);
    // S_OK when no two regions of the open file overlap (or the check is
    // off); 0x8004032A for the first overlap, reported; E_OUTOFMEMORY;
    // 0x8004030F for any other failure while the regions are gathered.
    virtual HRESULT ValidateDBStructuralIntegrity();
    // Converts the data of downgraded dictionaries (vlsStorageDowngrade.cpp).
    virtual HRESULT PerformDataDowngrade(const vlsStartupOptions* options);
    // Whether this process has handed the retry code out (under g_DBGuard).
    static bool s_ReturnedRetryCode;

    // ---- data downgrade (vlsStorageParked.cpp) ----
    // The parked object of a GUID: `values` receives its value map and the
    // result is the first member of its kit class as registered now; null
    // (out pointer untouched) when nothing is parked under the GUID, null
    // after setting it when the map is empty or the class has no metaclass.
    // Never adds an entry. Caller holds g_DBGuard.
    CNeoMember* FindParkedObject(const GUID& objectID, DowngradedValueMap** values);
    // Parks one object (a wrapper of this storage) under the class it was
    // found in: a record with every attribute of the kit class's members
    // (kind-1 members skipped), replacing an earlier record of the GUID.
    // An attribute that cannot be read (0x80040305) is parked as absent;
    // another read failure is returned, as are GetID's and E_OUTOFMEMORY.
    HRESULT CopyDowngradedObjectFromDiskToMemory(IvlsObject* object, GUID classID, int32_t neoClassID);
    // The driver and its two halves (vlsStorageDowngrade.cpp). Parking is
    // all or nothing: any failure before the removal leaves the file
    // untouched, the parked store freed and the previous generation gone.
    HRESULT SaveDowngradedObjectsFromDiskToMemory(const vlsStartupOptions* options, uint32_t version);
    // Writes every object it can, commits what it wrote and returns the
    // first failure; the parked store is freed on every path.
    HRESULT SaveDowngradedObjectsFromMemoryToDisk(const vlsStartupOptions* options, uint32_t version);
    HRESULT CopyInMemoryDowngradedObjectToDisk(const GUID& objectID, IvlsObject** out);
    HRESULT CopyInMemorySubObjects(const GUID& objectID, IvlsObject* object);
    HRESULT CopyInMemoryValues(const GUID& objectID, IvlsObject* object);
    // Records that were not parked: a record id of a written-back object
    // becomes its new id, one of an object that did not come back is cleared
    // (an array entry removed).
    HRESULT RewriteReferencesToParkedObjects();
    // The previous or restored generation forgotten: classes unregistered,
    // libraries unloaded, record-id maps emptied, class map cleared.
    HRESULT CleanUpDowngradeDictionaries();
    void FreeParkedObjects();
    friend struct CvlsNeoStorageDowngradeTesting;
    // ---- end of data downgrade operations ----

    friend struct CvlsNeoStorageSchemaTesting;

private:
    // The class id LoadNeoMetaClass is registering, shared by every storage
    // of the process; read and written under g_DBGuard.
    static int32_t s_LoadingNeoClassID;

private:
    friend struct CvlsNeoStorageTesting;

    // ---- applying change lists (vlsStorageApply.cpp) ----
    // The live object record of a GUID (within the class and its
    // subclasses unless classID is GUID_NULL) through the verified lookup;
    // class and temporary records are refused with 0x80040303, an unknown
    // class with 0x80040301.
    HRESULT ApplyLookup(const GUID& objectID, const GUID& classID, TNeoSwizzler<CNeoPersist>& out);
    // S_OK when no stored record (class and temporary ones included)
    // carries this GUID, E_INVALIDARG when one does, or the lookup's failure.
    HRESULT GuidInUse(const GUID& id);
    // Record id of an object GUID for the id-level reference write; false
    // when it cannot be resolved to a live object record.
    bool ResolveReferenceID(const GUID& id, int32_t& out);
    // Own GUID of a stored reference id; false when unresolved.
    bool ResolveReferenceGuid(int32_t id, GUID& out);
    // The (GUID, qualifier) entry of m_ChangedObjects becomes the one
    // object (one reference added); what it held is released.
    void SetChangedEntry(const GUID& id, uint32_t qualifier, IvlsObject* object);
    IvlsObject* FirstChanged(const GUID& id, uint32_t qualifier);
    // One step of an add-child path from `from` (one reference held by the
    // caller) to `next` (one reference for the caller).
    HRESULT FollowChildPath(IvlsObject* from, const vlsChildPathEntry& step, IvlsObject** next);

    HRESULT RefreshOutboundObjects();
    HRESULT RefreshClasses();
    // A fresh change list (kind 8, m_SourceID, "vls") with one reference.
    HRESULT NewChangeList(const char* point, const char* signature, CvlsChangeList** out);
    HRESULT CreateObserverManager(const char* point, const char* signature);
    // Whether the calling thread holds an open bracket.
    bool InBracketOnThisThread() const;
    void CheckBracket() const;
    void ReleaseChangedObjects();
    void UnparkSince(size_t first);
    HRESULT CopyPathOrRefuse(const WCHAR* path, std::string& narrow, size_t& units);

    // ---- members, in declaration order ----
    GUID m_SourceID = GUID_NULL;
    qo::zor::osdep::AtomicCounter m_RefCount;
    CvlsNeoClassMap m_ClassMap;
    CvlsChangeList* m_pChangeList = nullptr;
    CvlsObserverManager* m_pObserverManager = nullptr;
    std::map<GUID, CvlsNeoClass*> m_Classes;
    TNeoSwizzler<CNeoDatabase> m_Database;
    IvlsRegistrar* m_pRegistrar = nullptr;
    qo::zor::Vector<vlsStorageUpgrade> m_UpgradeInfo;
    qo::zor::Vector<vlsStorageDowngrade> m_DowngradeInfo;
    // Live wrappers (value unused): registered and dropped once per GetObject.
    vls_storage::FlatHashMap<CvlsNeoObject*, bool> m_OutboundObjects;
    // Every class view of this storage alive (turned to the gone services
    // when the storage goes first).
    std::set<CvlsNeoClass*> m_OutboundClasses;
    std::map<ChangedKey, std::vector<IvlsObject*>> m_ChangedObjects;
    std::map<GUID, DowngradedObjectHolder> m_ParkedObjects;
    std::map<GUID, DowngradedObject*> m_DroppedParkedObjects;
    std::map<GUID, WrittenBackObject> m_WrittenBackObjects;
    std::map<int32_t, int32_t> m_IDTranslation;
    qo::zor::Vector<CvlsNeoObject*> m_TemporaryObjects;
    vls_storage::FlatHashMap<int32_t, GUID> m_GuidsByID;
    vls_storage::FlatHashMap<GUID, int32_t, GuidHash> m_IDsByGuid;
    bool m_bSecondaryStorage = false;
    uint32_t m_UncommittedCount = 0;
    uint32_t m_UncommittedLimit = 546;
    // Class records EnsureClass added and no commit took yet.
    std::vector<TNeoSwizzler<CNeoPersist>> m_NewClassRecords;
    // The open durable unit: its depth, and the database whose kit unit the
    // outermost level began (null when none could be begun).
    uint32_t m_DurableUnitDepth = 0;
    TNeoSwizzler<CNeoDatabase> m_DurableUnitDatabase;
    std::set<std::u16string> m_EnsuredQueries;
    qo::zor::osdep::Mutex m_Mutex;
    NamedEventRecord* m_pAsyncGetCfgInitiatedEvent = nullptr;
    NamedEventRecord* m_pAsyncGetCfgCompletedEvent = nullptr;
    uint32_t m_JournalingSetting = 0;
    uint32_t m_bJournaling = 0;
    uint32_t m_bValidateIntegrity = 0;
    int32_t m_CheckpointLimit = 0;
    uint32_t m_bCheckpointsEnabled = 0;
    CvlsObserverManager::XMonitor* m_pNotifierMonitor = nullptr;

    // The bracket (vlsStorageBracket.cpp): nesting depth and owner thread,
    // both read and written under g_DBGuard; where m_TemporaryObjects stood
    // when the outermost bracket began.
    uint32_t m_BracketDepth = 0;
    std::thread::id m_BracketOwner;
    size_t m_ParkedAtBegin = 0;
    // The notifier whose removal m_pNotifierMonitor tracks; both under
    // m_RemovalMutex, which serialises RemoveNotifier.
    IvlsChangeListNotifier* m_pPendingNotifier = nullptr;
    qo::zor::osdep::Mutex m_RemovalMutex;
};
