// The storage interface and its further faces. Slot order is ABI.
#pragma once

#include "vls/vlsObject.h"
#include "vls/vlsStartupOptions.h"

struct IvlsStorageObserver;
struct IvlsChangeList;
struct IvlsChangeListNotifier;

// The numeric value of a locale setting.
typedef int32_t vlsLocale;

struct IvlsStorage : IUnknown {
    virtual HRESULT GetURL(WCHAR** url) = 0;                                                       // 3
    virtual HRESULT SetLocale(vlsLocale locale) = 0;                                               // 4
    virtual HRESULT GetLocale(vlsLocale* locale) = 0;                                              // 5
    virtual HRESULT CreateClassQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                     IvlsQuery** query) = 0;                                       // 6
    virtual HRESULT CreateObjectQuery(vlsID classID, BOOL includeSubclasses, vlsQueryOperator op,
                                      IvlsQuery** query) = 0;                                      // 7
    virtual HRESULT GetClass(vlsID classID, IvlsClass** cls) = 0;                                  // 8
    virtual HRESULT EnumClasses(IvlsQuery* query, IvlsEnumID** ids) = 0;                           // 9
    virtual HRESULT AddObserver(ULONG events, vlsID scope, IvlsStorageObserver* observer) = 0;     // 10
    virtual HRESULT RemoveObserver(IvlsStorageObserver* observer) = 0;                             // 11
    virtual HRESULT Commit(ULONG flags, IvlsError** error) = 0;                                    // 12
    virtual HRESULT Revert() = 0;                                                                  // 13
    virtual HRESULT ExportToFile(ULONG count, vlsID* ids, const WCHAR* path) = 0;                  // 14
    virtual HRESULT ImportFromFile(const WCHAR* path) = 0;                                         // 15
    virtual HRESULT ReserveSpace(vlsID classID, ULONG count) = 0;                                  // 16
    virtual HRESULT CreateInstance(vlsID classID, BOOL flag, IvlsObject** object) = 0;             // 17
    virtual HRESULT CreateInstances(vlsID classID, ULONG count, IvlsObject** objects) = 0;         // 18
    virtual HRESULT AddObjectAsRemote(IvlsObject* object) = 0;                                     // 19
    virtual HRESULT RemoveObject(vlsID id, IvlsError** error) = 0;                                 // 20
    virtual HRESULT RemoveObjects(ULONG count, vlsID* ids) = 0;                                    // 21
    // The stored object with that GUID; the null GUID or an unknown one gives
    // VLS_E_OBJECT_NOT_FOUND and no object.
    virtual HRESULT GetObject(vlsID id, IvlsObject** object) = 0;                                  // 22
    virtual HRESULT GetObjects(ULONG count, vlsID* ids, IvlsObject** objects) = 0;                 // 23
    virtual HRESULT GetObjectI32Value(vlsID id, vlsAttributeID attribute, LONG* value) = 0;        // 24
    virtual HRESULT GetObjectU32Value(vlsID id, vlsAttributeID attribute, ULONG* value) = 0;       // 25
    virtual HRESULT GetObjectF64Value(vlsID id, vlsAttributeID attribute, double* value) = 0;      // 26
    virtual HRESULT GetObjectStringValue(vlsID id, vlsAttributeID attribute, WCHAR** value) = 0;   // 27
    virtual HRESULT GetObjectGuidValue(vlsID id, vlsAttributeID attribute, vlsID* value) = 0;      // 28
    virtual HRESULT GetObjectReferenceValue(vlsID id, vlsAttributeID attribute, IvlsObject** value) = 0; // 29
    virtual HRESULT EnumObjects(IvlsQuery* query, IvlsEnumID** ids) = 0;                           // 30
    virtual HRESULT AddIndex(vlsID classID, vlsAttributeID attribute) = 0;                         // 31
    virtual HRESULT RemoveIndex(vlsID classID, vlsAttributeID attribute) = 0;                      // 32
    virtual HRESULT UpdateIndices() = 0;                                                           // 33

protected:
    ~IvlsStorage() = default;
};

// Reached by QueryInterface(IID_IvlsStorageForDowngrade) on a storage.
struct IvlsStorageForDowngrade : IUnknown {
    // GetObject without the check for temporary (removed, not yet final) objects.
    virtual HRESULT GetObjectNoTemporaryChecking(vlsID id, IvlsObject** object) = 0;               // 3

protected:
    ~IvlsStorageForDowngrade() = default;
};

// One dictionary a configuration depends on, with the two version words
// recorded for it. 24 bytes.
struct _vlsDictionaryDependency {
    vlsID dictionary;
    ULONG metaDataVersion;
    ULONG dataVersion;
};
typedef _vlsDictionaryDependency vlsDictionaryDependency;
static_assert(sizeof(vlsDictionaryDependency) == 24, "vlsDictionaryDependency is 24 bytes");

// A dictionary whose version changed since the database was last opened:
// upgraded (new > old) or downgraded (new < old). 24 bytes each.
struct _vlsStorageUpgrade {
    vlsID dictionary;
    ULONG oldVersion;
    ULONG newVersion;
};
typedef _vlsStorageUpgrade vlsStorageUpgrade;
static_assert(sizeof(vlsStorageUpgrade) == 24, "vlsStorageUpgrade is 24 bytes");

struct _vlsStorageDowngrade {
    vlsID dictionary;
    ULONG oldVersion;
    ULONG newVersion;
};
typedef _vlsStorageDowngrade vlsStorageDowngrade;
static_assert(sizeof(vlsStorageDowngrade) == 24, "vlsStorageDowngrade is 24 bytes");

struct IvlsEnumDictionaryDependency : IUnknown {
    virtual HRESULT Next(ULONG count, vlsDictionaryDependency* records, ULONG* fetched) = 0;        // 3
    virtual HRESULT Skip(ULONG count) = 0;                                                         // 4
    virtual HRESULT Reset() = 0;                                                                   // 5
    virtual HRESULT Clone(IvlsEnumDictionaryDependency** copy) = 0;                                // 6

protected:
    ~IvlsEnumDictionaryDependency() = default;
};

// Import of a configuration file into the storage's pending changes; hands
// back the file's dictionary dependencies and the imported objects.
struct IvlsStorageImport : IUnknown {
    virtual HRESULT ImportFromFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                   IvlsEnumObject** objects) = 0;                                  // 3
    virtual HRESULT ImportFromLocalFile(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                        IvlsEnumObject** objects) = 0;                             // 4

protected:
    ~IvlsStorageImport() = default;
};

struct IvlsDictionaryDependencies : IUnknown {
    virtual HRESULT EnumDependencies(IvlsEnumDictionaryDependency** dependencies) = 0;             // 3
    virtual HRESULT AddDependency(vlsDictionaryDependency* dependency) = 0;                        // 4
    virtual HRESULT RemoveDependency(vlsID dictionary) = 0;                                        // 5

protected:
    ~IvlsDictionaryDependencies() = default;
};

struct IvlsDictionaryMapping : IUnknown {
    // The dictionary that defines a class.
    virtual HRESULT GetDictionary(vlsID classID, vlsID* dictionaryID) = 0;                         // 3
    // The classes a dictionary defines.
    virtual HRESULT GetClasses(vlsID dictionaryID, IvlsEnumID** classes) = 0;                      // 4

protected:
    ~IvlsDictionaryMapping() = default;
};

struct IvlsFastStorage : IUnknown {
    virtual HRESULT EnumObjects(IvlsQuery* query, IvlsEnumObject** objects) = 0;                   // 3
    virtual HRESULT GetObject(vlsID id, vlsID classID, IvlsObject** object) = 0;                   // 4
    virtual HRESULT GetObjects(ULONG count, vlsID* ids, vlsID* classIDs, IvlsObject** objects) = 0; // 5
    virtual HRESULT RemoveObjectByClass(vlsID id, vlsID classID) = 0;                              // 6
    virtual HRESULT RemoveObject(IvlsObject* object) = 0;                                          // 7
    virtual HRESULT RemoveObjects(ULONG count, IvlsObject** objects) = 0;                          // 8

protected:
    ~IvlsFastStorage() = default;
};

// Capacity smaller than the number of records: *count = that number,
// nothing copied, S_FALSE. Otherwise every record, S_OK.
struct IvlsStorageUpgraded : IUnknown {
    virtual HRESULT GetUpgradeInformation(ULONG capacity, vlsStorageUpgrade* records, ULONG* count) = 0; // 3
    virtual HRESULT SetUpgradeInformation(ULONG count, vlsStorageUpgrade* records) = 0;           // 4

protected:
    ~IvlsStorageUpgraded() = default;
};

struct IvlsStorageDowngraded : IUnknown {
    virtual HRESULT GetDowngradeInformation(ULONG capacity, vlsStorageDowngrade* records,
                                            ULONG* count) = 0;                                     // 3

protected:
    ~IvlsStorageDowngraded() = default;
};

// With a list: applies it to the storage in one transaction (one durable
// commit) and answers the application's result. Without one: hands the
// storage's recorded changes over through `committed` and starts a fresh
// list. Neither: E_FAIL.
struct IvlsAtomicCommit : IUnknown {
    virtual HRESULT CommitChanges(IvlsChangeList* changes, IvlsChangeList** committed) = 0;        // 3
    // Deletes for good what committed transactions removed.
    virtual HRESULT FinalizeChanges() = 0;                                                         // 4

protected:
    ~IvlsAtomicCommit() = default;
};

// Groups the durability of several commits. Between BeginDurableUnit and
// the matching EndDurableUnit every commit of the storage (its Commit, an
// applied list, the finalisation of removals, a class record it ensures)
// takes effect in the process at once, exactly as outside a unit (readers,
// enumerators and observers see it in the same order), but reaches the disk
// only together with the others: the outermost EndDurableUnit writes them
// with one sync of the journal. After a crash at any moment a new process
// finds the storage as before the unit or as after all of it. Units nest;
// a level left open is closed by the storage's release.
// EndDurableUnit answers S_OK, E_UNEXPECTED without a unit, or the failure
// of the unit's write: then nothing of the unit is on disk, its changes
// stay in effect in the process and the storage's next commit writes them.
// Direct commits outside a unit are durable each when they return.
struct IvlsDurableUnit : IUnknown {
    virtual HRESULT BeginDurableUnit() = 0;                                                        // 3
    virtual HRESULT EndDurableUnit() = 0;                                                          // 4

protected:
    ~IvlsDurableUnit() = default;
};

struct IvlsAsyncChangeNotifier : IUnknown {
    virtual HRESULT QueueChanges(IvlsChangeList* changes) = 0;                                     // 3

protected:
    ~IvlsAsyncChangeNotifier() = default;
};

// Lets the storage give up its database while others still hold the object.
struct IvlsStorageRelease : IUnknown {
    virtual HRESULT ReleaseDatabase() = 0;                                                         // 3

protected:
    ~IvlsStorageRelease() = default;
};

struct IvlsChangeListSource : IUnknown {
    virtual HRESULT AddNotifier(IvlsChangeListNotifier* notifier) = 0;                             // 3
    // S_OK once the removal is done, S_FALSE while it is still pending.
    virtual HRESULT RemoveNotifier(IvlsChangeListNotifier* notifier) = 0;                          // 4

protected:
    ~IvlsChangeListSource() = default;
};

struct IvlsStorageImport2 : IUnknown {
    virtual HRESULT ImportFromFile2(const WCHAR* path, IvlsEnumDictionaryDependency** dependencies,
                                    IvlsEnumObject** objects) = 0;                                 // 3

protected:
    ~IvlsStorageImport2() = default;
};

struct IvlsInternalStorage : IUnknown {
    // The object stored under a record id.
    virtual HRESULT GetObject(LONG recordID, IvlsObject** object) = 0;                             // 3
    // The class of a database class id.
    virtual HRESULT GetClass(LONG databaseClassID, IvlsClass** cls) = 0;                           // 4

protected:
    ~IvlsInternalStorage() = default;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;                                                  // 3

protected:
    ~IPersist() = default;
};

// Implemented by the storage but never answered by its QueryInterface.
struct IPersistFile : IPersist {
    virtual HRESULT IsDirty() = 0;                                                                 // 4
    virtual HRESULT Load(const WCHAR* path, DWORD mode) = 0;                                       // 5
    virtual HRESULT Save(const WCHAR* path, BOOL remember) = 0;                                    // 6
    virtual HRESULT SaveCompleted(const WCHAR* path) = 0;                                          // 7
    virtual HRESULT GetCurFile(WCHAR** path) = 0;                                                  // 8

protected:
    ~IPersistFile() = default;
};

struct IvlsStorageInitialized : IUnknown {
    virtual HRESULT BeginInitialization(const vlsStartupOptions* options) = 0;                     // 3
    virtual HRESULT EndInitialization(const vlsStartupOptions* options) = 0;                       // 4

protected:
    ~IvlsStorageInitialized() = default;
};
