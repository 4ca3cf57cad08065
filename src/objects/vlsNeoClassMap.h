// The schema manager of one storage: every class of every registered
// dictionary (class GUID, kit class id, base, defining dictionary), filled
// from the dictionary cache beside the database or rebuilt from the
// dictionary modules, and the modules themselves, loaded when a class's
// metadata is first needed.
//
// Files (for the database "<dir>/config3.vls"):
//   <dir>/config3.vld  the cache, an INI text: one section per dictionary,
//                      named by the dictionary GUID's text, holding
//                        Path = "<module path>"
//                        LowCreatedTime = <u32>, HighCreatedTime = <u32>
//                                         the module's modification time in
//                                         100-ns units since 1601, split
//                        Version = "0.0.0.0"
//                        neo<id> = "<class GUID>,<base id>,<record id>"
//                      one class entry per class, in the module's order
//   <dir>/config3.vl5  exactly 16 bytes: the MD5 digest of the cache as last
//                      saved, or sixteen '0' (matches nothing)
//   <dir>/offlineCache.vlc  an offline storage's source, copied over the
//                      cache at every build and never digested
// A cache is trusted only when its digest matches. An untrusted one is set
// aside as "<cache>_MMDDYYYY.bad" and rebuilt from the modules. A class entry
// that is not exactly "<GUID text>,<decimal>,<decimal>", a key "neo..." that
// is not a whole decimal number, or an entry of 256 bytes or more makes the
// reading fail with VLS_E_FOREIGN, so the next attempt rebuilds.
//
// Modules are loaded only from a regular file that is not writable by
// others, owned by root or the effective user, in a directory that is not
// writable by others (a sticky one excepted); any other is refused and
// counts as a module that did not load.
//
// The class map takes no lock: every caller holds g_DBGuard. ClassData and
// DictionaryData pointers handed out stay valid until Clear or destruction.
// A lookup with load requested may leave a record unloaded: m_pMeta (class)
// and m_pLibrary (dictionary) are null then, and nothing may dereference
// either without testing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qo/zor/AbsTime.h"
#include "qo/zor/StringBase.h"
#include "qo/zor/Vector.h"
#include "qo/zor/osdep/SharedLibrary.h"
#include "vls/vlsCom.h"
#include "vls/vlsComponent.h"
#include "vls/vlsDictionary.h"
#include "vls/vlsRegistrar.h"
#include "vls/vlsStartupOptions.h"
#include "vls/vlsStorage.h"

class CvlIniMgr;

class CvlsNeoClassMap {
public:
    struct DictionaryData;

    struct ClassData {
        GUID m_Guid = GUID_NULL;
        int32_t m_NeoClassID = 0;
        int32_t m_BaseNeoClassID = 0;   // 0: no base
        int32_t m_RecordID = 0;         // the class record's id; 0 until the storage sets it
        DictionaryData* m_pDictionary = nullptr;
        const vlsDictionaryClassEntry* m_pMeta = nullptr;  // null while the module is not loaded
        qo::zor::Vector<ClassData*> m_Subclasses;           // direct subclasses, ascending id
        uint8_t m_bChanged = 0;
    };

    struct DictionaryData {
        GUID m_Guid = GUID_NULL;
        qo::zor::String m_Path;
        qo::zor::Vector<ClassData*> m_Classes;  // in the dictionary's order
        qo::zor::osdep::SharedLibrary* m_pLibrary = nullptr;  // null while not loaded
        uint8_t m_bChanged = 0;
        qo::zor::String m_PreviousPath;
        uint32_t m_SchemaVersion = 0;
        uint32_t m_PreviousSchemaVersion = 0;
        qo::zor::AbsTime m_FileTime = qo::zor::AbsTime::min;
        uint8_t m_bVersionChanged = 0;
    };

    using DictionaryMap = std::map<GUID, DictionaryData*>;
    using ClassIDMap = std::map<int32_t, ClassData*>;
    using ClassGuidMap = std::map<GUID, ClassData*>;

    CvlsNeoClassMap();
    ~CvlsNeoClassMap();
    CvlsNeoClassMap(const CvlsNeoClassMap&) = delete;
    CvlsNeoClassMap& operator=(const CvlsNeoClassMap&) = delete;

    // ---- Lookups ----
    // Absent: VLS_E_CLASS_NOT_FOUND, *out unchanged. With load, a class
    // whose module is not loaded is loaded and the load's result returned.
    HRESULT GetClassData(int32_t neoClassID, bool load, ClassData** out);
    // As above, but S_OK whatever the load gave (m_pMeta tells).
    HRESULT GetClassData(GUID classID, bool load, ClassData** out);
    // Absent: E_FAIL, *out unchanged; S_OK whatever the load gave.
    HRESULT GetDictionaryData(GUID dictionaryID, bool load, DictionaryData** out);
    HRESULT LoadClassDictionary(ClassData* classData);

    // ---- Schema changes (filled by schema change detection) ----
    bool HasUpgradedDictionaries() const { return !m_UpgradedDictionaries.empty(); }
    bool HasDowngradedDictionaries() const { return !m_DowngradedDictionaries.empty(); }
    bool HasAddedDictionaries() const { return !m_AddedDictionaries.empty(); }
    bool HasRemovedDictionaries() const { return !m_RemovedDictionaries.empty(); }
    bool HasSchemaChanges() const;
    HRESULT GetDowngradedFlag(bool* out) const;

    // ---- Copies (shared pointers) ----
    HRESULT CopyDictionaryMap(DictionaryMap& out) const;
    HRESULT CopyClassSet(ClassIDMap& out) const;

    // ---- Registrar and kit ----
    HRESULT SetRegistrar(IvlsRegistrar* registrar);
    HRESULT CallDowngradeRegistrar(const vlsStartupOptions* options);
    void CallRegistrarEx();
    HRESULT SortMetaClasses();

    // ---- Files ----
    // Cache and checksum paths: the database path with the extension of its
    // file name replaced (only a '.' after the last '/' counts).
    HRESULT SetCachePaths(const WCHAR* databasePath);
    bool ChecksumFileExists() const;
    static HRESULT GetFileSignature(const WCHAR* path, qo::zor::AbsTime* time, int32_t* version1,
                                    int32_t* version2, int32_t* version3, int32_t* version4);
    static bool SafeCopyFile(const char* source, const char* target, bool overwrite);

    // ---- Dictionary loading ----
    HRESULT LoadDictionary(DictionaryData* dictionary);
    void GetEntryPointName(qo::zor::NarrowString& out, const WCHAR* modulePath, GUID dictionaryID);
    // The one trust test of a module file before it is loaded; false with
    // the reason in *why.
    static bool IsTrustedModuleFile(const qo::zor::String& path, std::string* why);
    // A new SharedLibrary on the path, or null: not trusted (the reason in
    // *why, *refused set) or out of memory (*refused clear). The fault
    // point is passed first.
    static qo::zor::osdep::SharedLibrary* NewModule(const char* point, const qo::zor::String& path,
                                                    std::string* why, bool* refused);

    // ---- Initialisation ----
    HRESULT Initialize(const WCHAR* databasePath, bool rebuild, bool offline);
    HRESULT LoadCoreDictionary();
    HRESULT BuildMap(bool rebuild);
    HRESULT BuildTree();
    // No cache open: sets the record id, writes nothing, S_FALSE.
    HRESULT UpdateClassCacheEntry(int32_t neoClassID, int32_t recordID);

    // ---- The cache file ----
    HRESULT CacheDictionary(const _vlsComponent2& component, bool changed);
    HRESULT CacheDictionaryEx(DictionaryData* source, bool writeCache, bool collect);
    HRESULT DecacheDictionary(const _vlsComponent2& component, bool changed);
    HRESULT CreateFileCache();
    HRESULT UpdateFileCache();
    HRESULT GetChecksumForCacheFile(unsigned char** digest);
    HRESULT WriteChecksumFile(const unsigned char* digest);
    HRESULT UpdateCacheChecksum();
    HRESULT DiscardCacheFile();
    HRESULT CopyCacheFile(const qo::zor::String& source, const qo::zor::String& target, bool waitForSource);

    // ---- Emptying ----
    HRESULT Clear();
    HRESULT UnloadDictionaries();

    // ---- Schema changes (vlsNeoClassMapSchema.cpp) ----
    // Compares the registered dictionaries with the previous copies the
    // downgrade registrar names and fills m_DictionariesToLoad,
    // m_PreviousDictionaries and the four change maps; puts back a module a
    // downgrade set aside. The downgrade registrar's status (or the failure
    // of its query), E_OUTOFMEMORY, or E_FAIL without a registrar.
    HRESULT CheckForSchemaChanges(const vlsStartupOptions* options);
    // Nothing for an offline storage; else the detection, then the cache
    // paths of the options' URL and the cache file opened.
    HRESULT InitializeAndCheckForSchemaChanges(const vlsStartupOptions* options);
    // Appends one report of the detected changes to the text file.
    HRESULT LogSchemaChanges(const qo::zor::String& path);
    // Appends {GUID, previous version, version} per downgraded dictionary.
    HRESULT GetDictionaryInfoForDowngrade(qo::zor::Vector<vlsStorageDowngrade>& out);
    // Clear, the previous and change maps emptied, the cache closed and its
    // paths forgotten; m_DictionariesToLoad stays.
    HRESULT Reset();
    // Loads the previous generation (the core first); no module file is
    // moved, and a previous module that brings a registered module's own
    // path into the process counts as not loaded. E_FAIL when a previous
    // module stays unloaded or the previous core does not load.
    HRESULT LoadPreviousDictionaries(bool writeCache);
    // Loads every module of the map (the core first); E_FAIL, after every
    // module was tried, when one of them does not load.
    HRESULT LoadDictionaries(const DictionaryMap& dictionaries, bool writeCache);
    HRESULT LoadDictionaries(bool writeCache);
    // True when the path contains none of the driver-database stems.
    bool IsNotDriverModule(const qo::zor::String& path) const;
    HRESULT GetDowngradeList(qo::zor::Vector<ClassData*>& out) const;
    // Copies the changed dictionaries and "vls.vlr" into the Last folder of
    // the system directory (the default storage only).
    HRESULT UpdateLastFolder(const vlsStartupOptions* options);
    // UpdateLastFolder's one-step change of generation; S_FALSE when it
    // cannot be done and the folder is updated in place.
    HRESULT SwapInLastGeneration();
    // The suffix of a module an older start set aside while the previous
    // generation loaded; detection puts such a file back.
    static constexpr char16_t kDisabledSuffix[] = u"DisableLoadForDowngrade";

    const DictionaryMap& DictionariesToLoad() const { return m_DictionariesToLoad; }
    const DictionaryMap& PreviousDictionaries() const { return m_PreviousDictionaries; }
    const DictionaryMap& UpgradedDictionaries() const { return m_UpgradedDictionaries; }
    const DictionaryMap& DowngradedDictionaries() const { return m_DowngradedDictionaries; }
    const DictionaryMap& AddedDictionaries() const { return m_AddedDictionaries; }
    const DictionaryMap& RemovedDictionaries() const { return m_RemovedDictionaries; }
    bool DataDowngrade() const { return m_bDataDowngrade != 0; }
    const qo::zor::String& LastFolderDirectory() const { return m_LastFolderDirectory; }

    // ---- Read access ----
    IvlsRegistrar* Registrar() const { return m_pRegistrar; }
    const qo::zor::String& CacheFilePath() const { return m_CacheFilePath; }
    const qo::zor::String& ChecksumFilePath() const { return m_ChecksumFilePath; }
    CvlIniMgr* CacheIni() const { return m_pCacheIni; }
    // Saves and closes the class cache, giving up the file lock it holds
    // while open. The cache is only written while the database opens.
    void CloseCacheFile() noexcept;
    // Unloads the dictionary modules and forgets their classes, as the
    // destructor does; for an owner that must do it under its database lock.
    void UnloadForDestruction() noexcept;
    const ClassIDMap& ClassesByID() const { return m_ClassesByID; }
    const ClassGuidMap& ClassesByGuid() const { return m_ClassesByGuid; }
    const DictionaryMap& Dictionaries() const { return m_Dictionaries; }
    qo::zor::osdep::SharedLibrary* CoreLibrary() const { return m_pCoreLibrary; }
    bool MapBuilt() const { return m_bMapBuilt != 0; }
    bool Offline() const { return m_bOffline != 0; }
    const qo::zor::Vector<ClassData*>& CollectedClasses() const { return m_CollectedClasses; }
    const qo::zor::Vector<qo::zor::String>& DriverModuleNames() const { return m_DriverModuleNames; }

    // The timing switch of this source file (tests only: 1 prints the
    // timing lines, -1 makes it undecided again).
    static void SetRunTimerForTesting(int32_t value);
    static int32_t RunTimerForTesting();
    // How often this source re-sorted the kit's metaclass table (tests only).
    static uint64_t SortCountForTesting();
    // Enters a class as a cache entry of no dictionary would (tests only):
    // found by GUID and id; it has no module to load.
    HRESULT EnterClassForTesting(const GUID& classID, int32_t neoClassID, int32_t baseNeoClassID);
    // Puts the downgrade state as schema change detection would leave it
    // (tests only): one downgraded dictionary (dictionaryID) or none, and
    // the data-downgrade flag.
    void SetDowngradeStateForTesting(bool downgraded, bool dataDowngrade, const GUID& dictionaryID = GUID_NULL);

private:
    // Frees a record that leaves m_Dictionaries: its classes leave both
    // class maps, and its module goes unless another record shares it.
    void FreeDictionary(DictionaryData* dictionary);
    void DeleteLibraryOf(DictionaryData* dictionary);
    // Enters a record under its GUID, freeing one it replaces.
    void EnterDictionary(DictionaryData* dictionary);
    // Enters a new class in both class maps (taking it from the holder); a
    // class it replaces under the same id is dropped.
    void EnterClass(std::unique_ptr<ClassData>& classData);
    // Removes a class from both maps, its dictionary, the collected classes
    // and every subclass list, and frees it.
    void DropClass(ClassData* classData, bool inIDMap);
    HRESULT WriteClassEntry(const char* section, const ClassData& classData);
    // The class records of a module's meta data, each passing `point` first.
    HRESULT CacheFromMeta(DictionaryData* dictionary, const vlsDictionaryMeta* meta, bool writeCache,
                          bool collect, bool changed, const char* section, const char* point,
                          const char* signature);

    IvlsRegistrar* m_pRegistrar = nullptr;
    qo::zor::String m_CacheFilePath;
    CvlIniMgr* m_pCacheIni = nullptr;
    qo::zor::String m_ChecksumFilePath;
    ClassIDMap m_ClassesByID;
    ClassGuidMap m_ClassesByGuid;
    DictionaryMap m_Dictionaries;
    qo::zor::osdep::SharedLibrary* m_pCoreLibrary = nullptr;
    uint8_t m_bMapBuilt = 0;
    qo::zor::String m_LastFolderDirectory;
    DictionaryMap m_DictionariesToLoad;
    DictionaryMap m_PreviousDictionaries;
    DictionaryMap m_UpgradedDictionaries;
    DictionaryMap m_DowngradedDictionaries;
    DictionaryMap m_AddedDictionaries;
    DictionaryMap m_RemovedDictionaries;
    qo::zor::Vector<ClassData*> m_CollectedClasses;
    uint8_t m_bDataDowngrade = 0;
    uint8_t m_bOffline = 0;
    qo::zor::Vector<qo::zor::String> m_DriverModuleNames;
};

// Writes "LowCreatedTime", "HighCreatedTime" and "Version" into a section.
HRESULT WriteFileSignature(CvlIniMgr& cache, const char* section, const qo::zor::AbsTime& fileTime, int32_t ver1,
                           int32_t ver2, int32_t ver3, int32_t ver4);
